# SPDX-License-Identifier: MIT
# Makes one boot image for bootblock_add_image, keeping the tool's report
# out of the build log unless the tool fails:
#   cmake -DBOOTBLOCK_EXECUTABLE=... -DSOURCE=... -DIMAGE=... [-DPAD_TO_WORD=TRUE] [-DCAPACITY=<bytes>]
#         [-DOUTPUT=<name>] [-DCALLER=<file:line>] -P bootblockMakeImage.cmake
# With PAD_TO_WORD the tool is given a copy of the source with zero bytes
# added to a whole number of 4-byte words. With CAPACITY, an image larger
# than that fails the build and is removed, so that the next build makes it
# again; OUTPUT is the image's name as the project gave it, and CALLER
# the place of the bootblock_add_image call that made it.
get_filename_component(folder "${IMAGE}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
if(PAD_TO_WORD)
  set(padded "${IMAGE}.padded")
  file(COPY_FILE "${SOURCE}" "${padded}")
  file(SIZE "${padded}" size)
  math(EXPR padding "(4 - ${size} % 4) % 4")
  if(padding GREATER 0)
    math(EXPR size "${size} + ${padding}")
    find_program(TRUNCATE truncate REQUIRED)
    execute_process(COMMAND "${TRUNCATE}" -s "${size}" "${padded}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(SOURCE "${padded}")
endif()
execute_process(COMMAND "${BOOTBLOCK_EXECUTABLE}" -o "${IMAGE}" "${SOURCE}"
                OUTPUT_VARIABLE report ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  # As the tool wrote it: an error message would be reflowed.
  string(STRIP "${report}${errors}" lines)
  message(NOTICE "${lines}")
  message(FATAL_ERROR "${BOOTBLOCK_EXECUTABLE} -o ${IMAGE} ${SOURCE} failed (${status})")
endif()
if(NOT CAPACITY STREQUAL "")
  include("${CMAKE_CURRENT_LIST_DIR}/bootblockAddImage.cmake")
  _bootblock_capacity(capacity "${CAPACITY}")
  file(SIZE "${IMAGE}" imageBytes)
  if(NOT capacity STREQUAL "HUGE" AND imageBytes GREATER capacity)
    file(REMOVE "${IMAGE}")
    math(EXPR over "${imageBytes} - ${capacity}")
    message(FATAL_ERROR "${CALLER}: boot image ${OUTPUT} does not fit in capacity ${CAPACITY} (${capacity} "
                        "bytes): with its block it takes ${imageBytes} bytes, ${over} over")
  endif()
endif()
