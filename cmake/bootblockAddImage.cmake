# SPDX-License-Identifier: MIT
# bootblock_add_image(<output> SOURCE <file> [PAD_TO_WORD] [CAPACITY <bytes>]),
# the same for the installed package and for a project that takes the
# source tree in. The tool is BOOTBLOCK_EXECUTABLE when set, else the one
# the source tree named for the build machine.
include_guard(GLOBAL)

# A capacity as bootblock-verify --capacity takes it: a number of bytes
# from 1 to 2^64 - 1, decimal or hexadecimal after 0x, leading zeros
# allowed. Sets variable to the number, or to HUGE where it is past what
# math() reaches and so holds any image, or to "" where text is no
# capacity.
function(_bootblock_capacity variable text)
  set(bytes "")
  if(text MATCHES "^0[xX]0*([0-9a-fA-F]*)$")
    set(digits "${CMAKE_MATCH_1}")
    string(LENGTH "${digits}" length)
    if(length GREATER 16)
      set(digits "")
    elseif(length GREATER 8)
      set(bytes HUGE)
    elseif(NOT digits STREQUAL "")
      math(EXPR bytes "0x${digits}")
    endif()
  elseif(text MATCHES "^0*([0-9]*)$")
    set(digits "${CMAKE_MATCH_1}")
    string(LENGTH "${digits}" length)
    if(length GREATER 20 OR (length EQUAL 20 AND digits STRGREATER "18446744073709551615"))
      set(digits "")
    elseif(length GREATER 10)
      set(bytes HUGE)
    elseif(NOT digits STREQUAL "")
      math(EXPR bytes "${digits}")
    endif()
  endif()
  set(${variable} "${bytes}" PARENT_SCOPE)
endfunction()

function(bootblock_add_image output)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "PAD_TO_WORD" "SOURCE;CAPACITY" "")
  if(NOT ARG_SOURCE)
    message(FATAL_ERROR "bootblock_add_image(${output}): SOURCE is required")
  endif()
  if(DEFINED ARG_CAPACITY)
    _bootblock_capacity(bytes "${ARG_CAPACITY}")
    if(bytes STREQUAL "")
      message(FATAL_ERROR "bootblock_add_image(${output}): CAPACITY is a number of bytes from 1 to 2^64 - 1, "
                          "decimal or hexadecimal after 0x, not '${ARG_CAPACITY}'")
    endif()
  endif()
  if(BOOTBLOCK_EXECUTABLE)
    set(tool "${BOOTBLOCK_EXECUTABLE}")
    set(toolDepends "${BOOTBLOCK_EXECUTABLE}")
  else()
    get_property(tool GLOBAL PROPERTY BOOTBLOCK_TOOL)
    get_property(toolDepends GLOBAL PROPERTY BOOTBLOCK_TOOL_DEPENDS)
  endif()
  if(NOT tool)
    message(FATAL_ERROR "bootblock_add_image(${output}): no bootblock tool that runs on this build machine was "
                        "found: install the package bootblock here, or set BOOTBLOCK_EXECUTABLE to its path")
  endif()
  # Paths are taken as add_custom_command takes them: a relative output in
  # the current binary folder; a relative source in the current source
  # folder, unless it is generated, or only the binary folder has it, or it
  # comes from a generator expression.
  set(image "$<PATH:ABSOLUTE_PATH,NORMALIZE,${output},${CMAKE_CURRENT_BINARY_DIR}>")
  set(sourceBase "${CMAKE_CURRENT_BINARY_DIR}")
  if(NOT ARG_SOURCE MATCHES "\\$<" AND NOT IS_ABSOLUTE "${ARG_SOURCE}")
    get_source_file_property(generated "${CMAKE_CURRENT_BINARY_DIR}/${ARG_SOURCE}" GENERATED)
    if(NOT generated AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SOURCE}")
      set(sourceBase "${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endif()
  set(source "$<PATH:ABSOLUTE_PATH,NORMALIZE,${ARG_SOURCE},${sourceBase}>")
  # The call's own place, for a failure at build time to name: the
  # caller's file, and the line of the call that names this output.
  set(caller "${CMAKE_CURRENT_LIST_FILE}")
  file(READ "${CMAKE_CURRENT_LIST_FILE}" callerText)
  string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" outputPattern "${output}")
  if(callerText MATCHES "^(.*)bootblock_add_image[ \t]*\\([ \t\r\n]*\"?${outputPattern}[\" \t\r\n)]")
    string(REGEX MATCHALL "\n" newlines "${CMAKE_MATCH_1}")
    list(LENGTH newlines line)
    math(EXPR line "${line} + 1")
    set(caller "${caller}:${line}")
  endif()
  set(makeImage "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bootblockMakeImage.cmake")
  # The tool's report stays out of the build log unless the build fails.
  # The line that names the image is printed by a command, not a COMMENT,
  # so that a generator expression in its name is expanded.
  add_custom_command(OUTPUT "${image}"
                     COMMAND "${CMAKE_COMMAND}" -E echo "Making boot image ${output}"
                     COMMAND "${CMAKE_COMMAND}" "-DBOOTBLOCK_EXECUTABLE=${tool}" "-DSOURCE=${source}"
                             "-DIMAGE=${image}" "-DPAD_TO_WORD=${ARG_PAD_TO_WORD}" "-DCAPACITY=${ARG_CAPACITY}"
                             "-DOUTPUT=${output}" "-DCALLER=${caller}" -P "${makeImage}"
                     DEPENDS "${source}" ${toolDepends} "${makeImage}"
                     VERBATIM)
endfunction()
