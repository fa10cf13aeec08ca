# Installs the page's npm packages with `npm ci`, unless they are already up to
# date. Several build trees share one source tree and so one node_modules: a
# lock lets only one of them install at a time, and the others find the work
# done.
#
#   cmake -DNPM=/usr/bin/npm -DWEB_DIR=<web> -DMARKER=<file> -P npm_ci.cmake
file(LOCK "${WEB_DIR}" DIRECTORY GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "Could not lock ${WEB_DIR} to install its npm packages: ${lock_result}")
endif()

if(EXISTS "${MARKER}" AND "${MARKER}" IS_NEWER_THAN "${WEB_DIR}/package-lock.json")
  return()
endif()

execute_process(
  COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY "${WEB_DIR}"
  RESULT_VARIABLE npm_result)
if(NOT npm_result EQUAL 0)
  message(FATAL_ERROR
    "npm ci failed in ${WEB_DIR} (status ${npm_result}). It needs the npm registry; "
    "check the network, then build again.")
endif()
# npm ci may keep the marker's old time when nothing changed; the build relies on it being newer.
file(TOUCH "${MARKER}")
