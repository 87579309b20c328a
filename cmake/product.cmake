# The product's folders, one static library each, above the platform
# library (orva_platform, defined by host.cmake or win32.cmake). Each links
# only the folders below it:
#   app -> tftp -> web -> recovery -> base -> platform
add_library(orva_base STATIC
  ${CMAKE_SOURCE_DIR}/base/ending.cpp
  ${CMAKE_SOURCE_DIR}/base/net.cpp
  ${CMAKE_SOURCE_DIR}/base/random.cpp
  ${CMAKE_SOURCE_DIR}/base/session.cpp
  ${CMAKE_SOURCE_DIR}/base/text.cpp
  ${CMAKE_SOURCE_DIR}/base/trace.cpp)
target_link_libraries(orva_base PUBLIC orva_platform)

add_library(orva_recovery STATIC
  ${CMAKE_SOURCE_DIR}/recovery/discovery.cpp
  ${CMAKE_SOURCE_DIR}/recovery/exchange.cpp)
target_link_libraries(orva_recovery PUBLIC orva_base)

# The connecting dialog of the web folder also runs the recovery discovery.
add_library(orva_web STATIC
  ${CMAKE_SOURCE_DIR}/web/digest.cpp
  ${CMAKE_SOURCE_DIR}/web/http.cpp
  ${CMAKE_SOURCE_DIR}/web/md5.cpp
  ${CMAKE_SOURCE_DIR}/web/runner.cpp)
target_link_libraries(orva_web PUBLIC orva_recovery)

# The verification read after the flash wait uses the web request runner.
add_library(orva_tftp STATIC
  ${CMAKE_SOURCE_DIR}/tftp/finish.cpp
  ${CMAKE_SOURCE_DIR}/tftp/listener.cpp
  ${CMAKE_SOURCE_DIR}/tftp/transfer.cpp)
target_link_libraries(orva_tftp PUBLIC orva_web)

# The wizard itself; each build adds its own entry point (app/entry.cpp on
# Windows, the scenario player's main on the host).
add_library(orva_app STATIC
  ${CMAKE_SOURCE_DIR}/app/address.cpp
  ${CMAKE_SOURCE_DIR}/app/flow.cpp
  ${CMAKE_SOURCE_DIR}/app/startup.cpp
  ${CMAKE_SOURCE_DIR}/app/wizard_dialogs.cpp)
target_link_libraries(orva_app PUBLIC orva_tftp)
