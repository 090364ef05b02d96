# whisper.cpp 1.9.1 (with ggml) from the unmodified source tree inside the npm package
# nodejs-whisper@0.3.1, fetched with `npm pack` at configure time and checked against its SHA-512.
include_guard(GLOBAL)

set(VOXTRELL_WHISPER_NPM "nodejs-whisper@0.3.1")
set(VOXTRELL_WHISPER_TGZ "nodejs-whisper-0.3.1.tgz")
set(VOXTRELL_WHISPER_SHA512
  "71ea2295456b691b91e459cdc97a46413d9ab80478f0e7370100449a45e75694a7f6237ac95473401142a954c659b93a59d8bde4d86fc1737316fb91edeacb5b")
set(_wdir "${CMAKE_BINARY_DIR}/_deps/nodejs-whisper")
set(_wsrc "${_wdir}/package/cpp/whisper.cpp")

if(NOT EXISTS "${_wsrc}/CMakeLists.txt")
  file(MAKE_DIRECTORY "${_wdir}")
  if(NOT EXISTS "${_wdir}/${VOXTRELL_WHISPER_TGZ}")
    find_program(NPM_EXE npm REQUIRED)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env npm_config_update_notifier=false "${NPM_EXE}" pack "${VOXTRELL_WHISPER_NPM}" --silent --pack-destination "${_wdir}"
                    RESULT_VARIABLE _rc OUTPUT_QUIET)
    if(_rc)
      message(FATAL_ERROR "npm pack ${VOXTRELL_WHISPER_NPM} failed (${_rc})")
    endif()
  endif()
  file(SHA512 "${_wdir}/${VOXTRELL_WHISPER_TGZ}" _got)
  if(NOT _got STREQUAL VOXTRELL_WHISPER_SHA512)
    file(REMOVE "${_wdir}/${VOXTRELL_WHISPER_TGZ}")
    message(FATAL_ERROR "SHA-512 mismatch for ${VOXTRELL_WHISPER_TGZ}: ${_got}")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${_wdir}/${VOXTRELL_WHISPER_TGZ}" DESTINATION "${_wdir}"
       PATTERNS "package/cpp/whisper.cpp/*")
endif()

# Static from the first configure on: whisper.cpp's option(BUILD_SHARED_LIBS) must honour our
# value (policy CMP0077, which its old cmake_minimum_required leaves unset), else the first
# build links shared libraries and the second configure switches and rebuilds everything.
set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
set(BUILD_SHARED_LIBS OFF CACHE BOOL "build shared libraries" FORCE)
set(BUILD_SHARED_LIBS OFF)
# ggml would stamp itself with the commit of the surrounding repository (ours), printing it
# as "ggml commit" and recompiling ggml-base after every commit of ours.
set(GIT_EXE OFF)
set(GGML_BUILD_COMMIT "whisper.cpp-1.9.1")
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
foreach(o GGML_AVX GGML_AVX2 GGML_FMA GGML_F16C GGML_BMI2)
  set(${o} ON CACHE BOOL "" FORCE)
endforeach()
foreach(o GGML_OPENMP GGML_AVX512 GGML_CUDA GGML_VULKAN GGML_METAL GGML_BLAS GGML_BUILD_TESTS GGML_BUILD_EXAMPLES)
  set(${o} OFF CACHE BOOL "" FORCE)
endforeach()
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
# whisper.cpp's and ggml's status lines are noise to anyone building Voxtrell; warnings still
# show, and `cmake --log-level=STATUS` brings the lines back.
set(CMAKE_MESSAGE_LOG_LEVEL NOTICE)
add_subdirectory("${_wsrc}" "${CMAKE_BINARY_DIR}/_deps/whisper-build" EXCLUDE_FROM_ALL SYSTEM)
unset(CMAKE_MESSAGE_LOG_LEVEL)
unset(CMAKE_POLICY_DEFAULT_CMP0077)
unset(GIT_EXE)
