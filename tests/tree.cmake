# Checks of the source tree itself. The layer rules (tools/include_graph.py): no include
# from a folder into one above it, no circle of files across folders, the
# platform's internals and _WIN32 only inside app/platform/. The test also
# checks the checker on small trees of its own. Python only: once, in the
# build without sanitizers.
if(ORVA_SANITIZE)
  return()
endif()
add_test(NAME layers.include_graph
         COMMAND ${Python3_EXECUTABLE} -m unittest -v tests.layers.test_include_graph
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(layers.include_graph PROPERTIES TIMEOUT 120)

# The committed test fixtures are what their generator writes.
add_test(NAME fixtures.generator
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/fixtures/make_fixtures.py --check)

# docs/network.md's table of messages names every failure text the product
# sources can show, and no text they no longer show.
add_test(NAME docs.failure_messages
         COMMAND ${Python3_EXECUTABLE} -m unittest -v tests.docs.test_failure_messages
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
