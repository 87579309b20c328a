# Chooses the firmware image that the build embeds and checks its size:
# the header is 128 bytes, and a TFTP transfer of 512-byte blocks numbered
# in 16 bits carries at most 65,535 x 512 - 1 bytes.
set(ORVA_IMAGE_MIN 128)
set(ORVA_IMAGE_MAX 33553919)

if(ORVA_FIRMWARE_IMAGE)
  get_filename_component(ORVA_IMAGE_FILE "${ORVA_FIRMWARE_IMAGE}" ABSOLUTE)
  if(NOT EXISTS "${ORVA_IMAGE_FILE}")
    message(FATAL_ERROR "ORVA_FIRMWARE_IMAGE: no such file: ${ORVA_IMAGE_FILE}")
  endif()
else()
  set(ORVA_IMAGE_FILE "${CMAKE_BINARY_DIR}/sample_image.bin")
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/make_sample_image.py
            "${ORVA_IMAGE_FILE}"
    RESULT_VARIABLE sample_result)
  if(NOT sample_result EQUAL 0)
    message(FATAL_ERROR "could not generate the sample firmware image")
  endif()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${ORVA_IMAGE_FILE}" "${CMAKE_SOURCE_DIR}/tools/make_sample_image.py")

file(SIZE "${ORVA_IMAGE_FILE}" ORVA_IMAGE_SIZE)
if(ORVA_IMAGE_SIZE LESS ORVA_IMAGE_MIN)
  message(FATAL_ERROR
    "firmware image ${ORVA_IMAGE_FILE} is ${ORVA_IMAGE_SIZE} bytes: an image "
    "must be at least ${ORVA_IMAGE_MIN} bytes (its header)")
endif()
if(ORVA_IMAGE_SIZE GREATER ORVA_IMAGE_MAX)
  message(FATAL_ERROR
    "firmware image ${ORVA_IMAGE_FILE} is ${ORVA_IMAGE_SIZE} bytes: TFTP with "
    "512-byte blocks numbered in 16 bits carries at most ${ORVA_IMAGE_MAX} bytes")
endif()
message(STATUS "Embedding firmware image ${ORVA_IMAGE_FILE} (${ORVA_IMAGE_SIZE} bytes)")
