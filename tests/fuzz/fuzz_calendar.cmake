# The calendar store's fuzz targets: an item file of a folder (its parse, listing and patch) and a
# folder's index file. They link the eventkit library alone, so they are declared apart from the
# others; both share the readers of listed texts. Seeds in corpus/<target>/; the item files'
# fuzz target also starts from the other programs' files of the shared corpus beside the project,
# used in place and skipped where it is absent.
# CTest runs the small files of a few of its sources; libFuzzer starts from all of it.
file(GLOB calendar_interop_seeds ${CMAKE_SOURCE_DIR}/../shared/interop-corpus/calendar/khal__*.ics
     ${CMAKE_SOURCE_DIR}/../shared/interop-corpus/calendar/radicale__*.ics
     ${CMAKE_SOURCE_DIR}/../shared/interop-corpus/calendar/vobject__*.ics)
foreach(target fuzz_calendar_file fuzz_calendar_index)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${target})
    set(sources ${target}.cpp ListedTextReaders.cpp)
    add_executable(${target}_seeds ${sources} FuzzRegressionMain.cpp)
    target_compile_options(${target}_seeds PRIVATE ${HM_WARNINGS})
    target_link_libraries(${target}_seeds PRIVATE hm_platform_eventkit)
    if(HM_BUILD_TESTS)
        set(seeds ${corpus})
        if(target STREQUAL fuzz_calendar_file)
            list(APPEND seeds ${calendar_interop_seeds})
        endif()
        add_test(NAME ${target}.seeds COMMAND ${target}_seeds ${seeds})
        set_tests_properties(${target}.seeds PROPERTIES ENVIRONMENT "TZ=UTC;LANG=C.UTF-8")
    endif()
    if(HM_BUILD_FUZZ)
        add_executable(${target} ${sources})
        target_compile_options(${target} PRIVATE ${HM_WARNINGS} -fsanitize=fuzzer)
        target_link_options(${target} PRIVATE -fsanitize=fuzzer)
        target_link_libraries(${target} PRIVATE hm_platform_eventkit)
    endif()
endforeach()
