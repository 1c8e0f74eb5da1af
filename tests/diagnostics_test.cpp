// SPDX-License-Identifier: MIT
// Every line that bootblock fails with is listed under DIAGNOSTICS in
// bootblock(1), and every line listed there is one it can fail with.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readText(const std::string& path)
{
    std::ifstream file(path);
    EXPECT_TRUE(file) << "cannot read " << path;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The printf formats of the failure lines, each conversion a "*".
std::set<std::string> codeLines(const std::string& code)
{
    std::set<std::string> lines;
    const std::regex call(R"re(reportFailure\(std(?:out|err),\s*"((?:[^"\\]|\\.)*)")re");
    for (auto it = std::sregex_iterator(code.begin(), code.end(), call); it != std::sregex_iterator(); ++it) {
        std::string line = (*it)[1];
        line = std::regex_replace(line, std::regex(R"(\\n$)"), "");
        line = std::regex_replace(line, std::regex(R"(%[sd])"), "*");
        lines.insert(line);
    }
    return lines;
}

std::string unescapeRoff(std::string text)
{
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    text = std::regex_replace(text, std::regex(R"(\\\(aq)"), "'");
    return std::regex_replace(text, std::regex(R"(\\&)"), "");
}

// The words of a request line: quoted or bare.
std::vector<std::string> roffWords(const std::string& line)
{
    std::vector<std::string> words;
    const std::regex word(R"re("([^"]*)"|(\S+))re");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), word); it != std::sregex_iterator(); ++it) {
        words.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    }
    return words;
}

// The tags of DIAGNOSTICS' entries: .B words joined by spaces, .BI bold and
// italic in turn, the italic ones (what the line names) a "*".
std::set<std::string> pageLines(const std::string& page)
{
    std::set<std::string> lines;
    const size_t start = page.find("\n.SH DIAGNOSTICS\n");
    EXPECT_NE(start, std::string::npos) << "bootblock(1) has no DIAGNOSTICS";
    const size_t end = page.find("\n.SH ", start + 1);
    std::istringstream section(page.substr(start, end - start));
    bool tag = false;
    for (std::string line; std::getline(section, line);) {
        if (line == ".TP") {
            tag = true;
            continue;
        }
        if (!tag) {
            continue;
        }
        tag = false;
        std::string entry;
        if (line.rfind(".B ", 0) == 0) {
            for (const std::string& word : roffWords(line.substr(3))) {
                entry += (entry.empty() ? "" : " ") + word;
            }
        } else if (line.rfind(".BI ", 0) == 0) {
            bool bold = true;
            for (const std::string& word : roffWords(line.substr(4))) {
                entry += bold ? word : "*";
                bold = !bold;
            }
        }
        lines.insert(unescapeRoff(entry));
    }
    return lines;
}

TEST(Diagnostics, EveryFailureLineIsListedAndEveryListedLineIsOne)
{
    const std::set<std::string> code = codeLines(readText(SOURCE_DIR "/src/failure_lines.cpp"));
    const std::set<std::string> page = pageLines(readText(SOURCE_DIR "/man/bootblock.1.in"));
    ASSERT_GT(code.size(), 10U) << "the failure lines were not found in the code";
    for (const std::string& line : code) {
        EXPECT_TRUE(page.count(line) == 1) << "not in bootblock(1)'s DIAGNOSTICS: " << line;
    }
    for (const std::string& line : page) {
        EXPECT_TRUE(code.count(line) == 1) << "listed in DIAGNOSTICS, but no failure line: " << line;
    }
}

}  // namespace
