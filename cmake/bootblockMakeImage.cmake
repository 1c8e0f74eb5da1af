# SPDX-License-Identifier: MIT
# Makes one boot image for bootblock_add_image, keeping the tool's report
# out of the build log unless the tool fails:
#   cmake -DBOOTBLOCK_EXECUTABLE=... -DSOURCE=... -DIMAGE=... -P bootblockMakeImage.cmake
get_filename_component(folder "${IMAGE}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
execute_process(COMMAND "${BOOTBLOCK_EXECUTABLE}" -o "${IMAGE}" "${SOURCE}"
                OUTPUT_VARIABLE report ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  # As the tool wrote it: an error message would be reflowed.
  string(STRIP "${report}${errors}" lines)
  message(NOTICE "${lines}")
  message(FATAL_ERROR "${BOOTBLOCK_EXECUTABLE} -o ${IMAGE} ${SOURCE} failed (${status})")
endif()
