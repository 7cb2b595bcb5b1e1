# Builds the page (ui/dist) when it is missing, so that a bare CMake build embeds a real page.
if(EXISTS "${UI_DIR}/dist/index.html")
  return()
endif()
if(NOT EXISTS "${UI_DIR}/package.json")
  message(FATAL_ERROR "The page is missing: ${UI_DIR}/dist/index.html does not exist and "
                      "${UI_DIR}/package.json is not there to build it.")
endif()
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "The page is missing (${UI_DIR}/dist) and npm is not installed to build "
                      "it: run scripts/install-deps.sh, then npm run build in ui/.")
endif()
if(NOT EXISTS "${UI_DIR}/node_modules")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY "${UI_DIR}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT EXISTS "${UI_DIR}/dist/index.html")
  message(FATAL_ERROR "npm run build failed in ${UI_DIR}: the page cannot be embedded.")
endif()
