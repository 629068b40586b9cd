# Configures the module's build (cmake -P) against stand-in interpreters that
# answer only the free-threading question, each with one answer:
#   1            a free-threaded build: configuring stops with our message;
#   0 and None   a standard 3.13+ and a 3.10-3.12 build, and an interpreter
#                that fails to answer: never our message (FindPython goes on to
#                reject the stand-in, which is not the point here).
# Variables: SOURCE_DIR, WORK_DIR, GENERATOR, CXX.
set(message "tickloom does not support free-threaded CPython yet; use a standard build")
file(REMOVE_RECURSE "${WORK_DIR}")
foreach(answer 1 0 None fails)
  set(python "${WORK_DIR}/python-${answer}")
  if(answer STREQUAL "fails")
    set(script "#!/bin/sh\nexit 1\n")
  else()
    set(script "#!/bin/sh\ncase \"$*\" in *Py_GIL_DISABLED*) echo ${answer}; exit 0;; esac\nexit 1\n")
  endif()
  file(WRITE "${python}" "${script}")
  file(CHMOD "${python}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/build-${answer}" -G "${GENERATOR}"
      -DCMAKE_CXX_COMPILER=${CXX} -DTICKLOOM_BUILD_MODULE=ON -DTICKLOOM_BUILD_TESTS=OFF
      "-DPython_EXECUTABLE=${python}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${out}${err}" "${message}" at)
  if(answer STREQUAL "1")
    if(status EQUAL 0 OR at EQUAL -1)
      message(FATAL_ERROR "Py_GIL_DISABLED=1: configuring did not stop with the message:\n${out}${err}")
    endif()
    # At once: before FindPython or anything later in the configure step has run.
    if("${out}${err}" MATCHES "Could NOT find Python|Found Python")
      message(FATAL_ERROR "Py_GIL_DISABLED=1: FindPython ran before the check:\n${out}${err}")
    endif()
  elseif(NOT at EQUAL -1)
    message(FATAL_ERROR "Py_GIL_DISABLED=${answer}: refused as free-threaded:\n${out}${err}")
  endif()
  message(STATUS "Py_GIL_DISABLED=${answer}: ${status}")
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
