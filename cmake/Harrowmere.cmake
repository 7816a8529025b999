# Build helpers shared by every folder of the project.
#
# Each folder of src/ is one static library holding every source file of that folder (not of its
# sub-folders, which are libraries of their own). Each folder of tests/ is one test executable.

set(HM_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Werror)

# Most of a file's compile time went into reading the same Qt, standard library and GoogleTest
# headers again: every library and test program reads them from one precompiled header instead, made
# once for the libraries and once for the tests. Only headers outside the project are in it, so a change
# to the project's own headers does not rebuild it.
option(HM_PRECOMPILE_HEADERS "Read the common system headers from a precompiled header" ON)
set(HM_PRECOMPILED_HEADERS
    <algorithm> <atomic> <chrono> <functional> <memory> <mutex> <optional> <string> <thread> <utility> <vector>
    <QByteArray> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash> <QJsonArray> <QJsonDocument> <QJsonObject>
    <QList> <QObject> <QSet> <QString> <QStringList> <QTimeZone> <QVariant>)

# hm_precompiled_headers(<carrier> <headers...>): a library whose one empty file is compiled with the
# precompiled header of <headers>, for other targets to reuse (hm_use_precompiled_headers).
function(hm_precompiled_headers carrier)
    if(NOT HM_PRECOMPILE_HEADERS)
        return()
    endif()
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/${carrier}.cpp CONTENT "// Compiled only for its precompiled header.\n")
    add_library(${carrier} STATIC ${PROJECT_BINARY_DIR}/${carrier}.cpp)
    target_compile_options(${carrier} PRIVATE ${HM_WARNINGS})
    target_precompile_headers(${carrier} PRIVATE ${ARGN})
    # clang stamps the header with the time it was made, which would make every rebuilt header new to
    # the compiler cache.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_compile_options(${carrier} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
endfunction()

# hm_use_precompiled_headers(<target> <carrier>): the target's files read the carrier's precompiled
# header. The few targets that do not use Qt turn it off (DISABLE_PRECOMPILE_HEADERS): Qt's headers
# would take words of theirs as its keywords.
function(hm_use_precompiled_headers target carrier)
    if(HM_PRECOMPILE_HEADERS)
        target_precompile_headers(${target} REUSE_FROM ${carrier})
    endif()
endfunction()

hm_precompiled_headers(hm_precompiled_core ${HM_PRECOMPILED_HEADERS})
if(HM_PRECOMPILE_HEADERS)
    target_link_libraries(hm_precompiled_core PRIVATE Qt6::Core)
endif()

# hm_add_library(<target> DEPENDS <libraries...>): the library of the calling folder.
function(hm_add_library target)
    cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.ui)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE ${HM_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
    hm_use_precompiled_headers(${target} hm_precompiled_core)
endfunction()

# The environment every test process runs in.
set(HM_TEST_ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=UTC;LANG=C.UTF-8;HM_SOURCE_DIR=${PROJECT_SOURCE_DIR};HM_BINARY_DIR=${PROJECT_BINARY_DIR}")

# hm_add_test(<target> [SHARDS <n>] [COST <seconds>] DEPENDS <libraries...>): one test executable from
# the calling folder's sources. CTest runs its tests in <n> processes (GoogleTest's shards: test i of
# the executable runs in shard i mod n), not one process per test: starting an instrumented test
# program costs more than most of its tests. COST is what the whole executable takes in the sanitizer
# build on an idle machine, in seconds; CTest starts the entries it thinks longest first, so that a long
# one does not begin last and hold up the end of the run. Tests named by hm_test_alone run apart.
function(hm_add_test target)
    cmake_parse_arguments(ARG "" "SHARDS;COST" "DEPENDS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    add_executable(${target} ${sources})
    target_compile_options(${target} PRIVATE ${HM_WARNINGS})
    target_link_libraries(${target} PRIVATE hm_test_support ${ARG_DEPENDS} GTest::gtest GTest::gmock)
    hm_use_precompiled_headers(${target} hm_precompiled_tests)
    if(NOT ARG_SHARDS)
        set(ARG_SHARDS 1)
    endif()
    if(NOT ARG_COST)
        set(ARG_COST 10)
    endif()
    set_target_properties(${target} PROPERTIES HM_TEST_SHARDS ${ARG_SHARDS} HM_TEST_COST ${ARG_COST})
    # The shards are registered once the folder has named the tests that run alone.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL hm_add_test_shards [[${target}]])")
endfunction()

# hm_test_alone(<target> <filter> COST <seconds> [TIMEOUT <seconds>] [PROPERTIES <name> <value>...]):
# the executable's tests that the GoogleTest filter names run as a CTest entry of their own, named
# after the filter, and in none of its shards: long trials, tests that must hold a port or a folder
# alone, tests that need a process of their own.
function(hm_test_alone target filter)
    cmake_parse_arguments(ARG "" "COST;TIMEOUT" "PROPERTIES" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 600)
    endif()
    add_test(NAME ${filter} COMMAND ${target} --gtest_filter=${filter})
    set_tests_properties(${filter} PROPERTIES ENVIRONMENT "${HM_TEST_ENVIRONMENT}" COST ${ARG_COST}
                         TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES})
    set_property(TARGET ${target} APPEND PROPERTY HM_TEST_ALONE ${filter})
endfunction()

function(hm_add_test_shards target)
    get_target_property(shards ${target} HM_TEST_SHARDS)
    get_target_property(cost ${target} HM_TEST_COST)
    get_target_property(alone ${target} HM_TEST_ALONE)
    set(arguments "")
    if(alone)
        list(JOIN alone ":" excluded)
        set(arguments "--gtest_filter=-${excluded}")
    endif()
    math(EXPR shard_cost "${cost} / ${shards} + 1")
    # A shard's bound leaves room for a machine loaded several times over.
    math(EXPR timeout "${shard_cost} * 6 + 300")
    if(shards EQUAL 1)
        add_test(NAME ${target} COMMAND ${target} ${arguments})
        set_tests_properties(${target} PROPERTIES COST ${shard_cost} TIMEOUT ${timeout} ENVIRONMENT "${HM_TEST_ENVIRONMENT}")
        return()
    endif()
    math(EXPR last "${shards} - 1")
    foreach(index RANGE ${last})
        math(EXPR number "${index} + 1")
        set(name ${target}.shard${number}of${shards})
        add_test(NAME ${name} COMMAND ${target} ${arguments})
        set_tests_properties(${name} PROPERTIES COST ${shard_cost} TIMEOUT ${timeout}
            ENVIRONMENT "${HM_TEST_ENVIRONMENT};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
    endforeach()
endfunction()

# hm_order_shared_libraries(<target>): in Release programs, the shared libraries most symbols are found
# in are named first. At start-up the dynamic linker looks every symbol of every library up in the
# libraries in the order the program names them (its own, then theirs), and most lookups are of the C
# and C++ runtimes, Qt Core and the libraries that look up their own symbols (libcrypto, SQLite):
# named late, each of those lookups first passes a dozen libraries that do not hold it. Only libraries
# the program links anyway are named, and each one that defines a symbol another also defines comes
# first here in the same order as before (libm before libc, the other Qt libraries before Qt Core), so
# every symbol binds to the very same definition. QT names the program's Qt libraries other than Qt
# Core, in the order it linked them: they define some of each other's symbols (instances of
# templates). Without QT, only Qt Core is named, and the program loads another Qt library only if its
# code calls one.
function(hm_order_shared_libraries target)
    cmake_parse_arguments(ARG "" "" "QT" ${ARGN})
    if(NOT CMAKE_BUILD_TYPE STREQUAL "Release" OR HM_SANITIZE OR HM_BUILD_FUZZ)
        return()
    endif()
    list(TRANSFORM ARG_QT REPLACE "(.+)" "$<TARGET_FILE:\\1>")
    target_link_options(${target} PRIVATE "LINKER:--push-state,--no-as-needed"
        $<TARGET_FILE:OpenSSL::Crypto> -lstdc++ -l:libm.so.6 -l:libc.so.6 $<TARGET_FILE:SQLite::SQLite3>
        ${ARG_QT} $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:ICU::uc>
        $<TARGET_FILE:OpenSSL::SSL> "LINKER:--pop-state")
endfunction()

# hm_open_on_demand(<target> <prefix> <definition>): the target uses the library that
# pkg_check_modules(<prefix> ...) found through its headers only, and opens it itself when first
# needed (platform/foundation/SharedLibrary.h) under the soname that <definition> names, so that a
# program linking the target does not load it at start. The soname is read from the library found.
function(hm_open_on_demand target prefix definition)
    list(GET ${prefix}_LINK_LIBRARIES 0 library)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
    if(failed OR NOT headers MATCHES "SONAME +([^ \r\n]+)")
        message(FATAL_ERROR "${library} names no soname")
    endif()
    target_include_directories(${target} PUBLIC ${${prefix}_INCLUDE_DIRS})
    target_compile_options(${target} PUBLIC ${${prefix}_CFLAGS_OTHER})
    target_compile_definitions(${target} PRIVATE ${definition}="${CMAKE_MATCH_1}")
endfunction()
