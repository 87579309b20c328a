# The product's folders, one static library each, above the platform
# library (orva_platform, defined by host.cmake or win32.cmake). Each links
# only the folders below it, so the link order is the layer order:
#   app -> tftp, web, recovery -> base -> platform (tftp, web and recovery
#   are siblings).

# orva_folder_library(NAME "BELOW..." FOLDER SOURCE...): the library NAME of
# the sources (file names in FOLDER), linked above the libraries BELOW.
function(orva_folder_library name below folder)
  list(TRANSFORM ARGN PREPEND ${CMAKE_SOURCE_DIR}/${folder}/)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC ${below})
endfunction()

orva_folder_library(orva_base orva_platform base
  connecting_dialog.cpp ending.cpp messages.cpp net.cpp random.cpp
  session.cpp support_log.cpp text.cpp trace.cpp)

orva_folder_library(orva_recovery orva_base recovery
  discovery.cpp exchange.cpp)

orva_folder_library(orva_web orva_base web
  challenge.cpp digest.cpp framing.cpp header_lines.cpp http.cpp md5.cpp
  page_dialogs.cpp page_reads.cpp runner.cpp status_page.cpp)

orva_folder_library(orva_tftp orva_base tftp
  listener.cpp retransmit.cpp transfer.cpp)

# The wizard itself; each build adds its own entry point (app/entry.cpp on
# Windows, the scenario player's main on the host).
orva_folder_library(orva_app "orva_tftp;orva_web;orva_recovery" app
  address.cpp flow.cpp local_networks.cpp startup.cpp uploading_dialog.cpp
  verification.cpp wizard_dialogs.cpp)
