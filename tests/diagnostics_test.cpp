// SPDX-License-Identifier: MIT
// Every line that bootblock fails with is listed under DIAGNOSTICS in
// bootblock(1), and every line listed there is one it can fail with.
#include <gtest/gtest.h>

#include <fstream>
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

// Every occurrence of from in text replaced by to.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The printf formats of the failure lines, each conversion a "*".
std::set<std::string> codeLines(const std::string& code)
{
    std::set<std::string> lines;
    for (size_t at = code.find("reportFailure(std"); at != std::string::npos;
         at = code.find("reportFailure(std", at + 1)) {
        const size_t open = code.find('"', at);
        const size_t semicolon = code.find(';', at);
        if (open == std::string::npos || open > semicolon) {
            continue;  // the definition, not a call
        }
        std::string line;
        size_t i = open + 1;
        for (; i < code.size() && code[i] != '"'; ++i) {
            if (code[i] == '\\') {
                ++i;
                line += code[i] == 'n' ? '\n' : code[i];
            } else {
                line += code[i];
            }
        }
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        lines.insert(replaced(replaced(line, "%s", "*"), "%d", "*"));
    }
    return lines;
}

std::string unescapeRoff(const std::string& text)
{
    return replaced(replaced(replaced(text, "\\-", "-"), "\\(aq", "'"), "\\&", "");
}

// The words of a request line: quoted or bare.
std::vector<std::string> roffWords(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
        } else if (line[i] == '"') {
            const size_t close = line.find('"', i + 1);
            words.push_back(line.substr(i + 1, close - i - 1));
            i = close == std::string::npos ? line.size() : close + 1;
        } else {
            const size_t space = line.find(' ', i);
            words.push_back(line.substr(i, space - i));
            i = space == std::string::npos ? line.size() : space;
        }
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
