# Build helpers shared by every area.
#
# Adding an area: put its folder's name in the root list (or its parent's list) and, in its
# CMakeLists.txt, call `kavo_qt_target(<target>...)` once for each target that uses Qt (moc
# and resources run only there). Warnings and the include roots reach every target of every
# area by themselves (kavo_apply_target_defaults, called once at the end of the root file).

# The project's warnings, as an interface target every target links privately.
add_library(kavo_warnings INTERFACE)
target_compile_options(kavo_warnings INTERFACE -Wall -Wextra)

# scripts/sanitize.sh: every target built with a sanitizer (for example "thread" or
# "address,undefined"). The DSP library then takes its portable loops by itself.
set(KAVO_SANITIZE "" CACHE STRING "Sanitizers for every target (-fsanitize=...), empty for none")
if(KAVO_SANITIZE)
  target_compile_options(kavo_warnings INTERFACE -fsanitize=${KAVO_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(kavo_warnings INTERFACE -fsanitize=${KAVO_SANITIZE})
endif()

# Includes name their area: "common/FileLogger.h", "dsp/effects/EqChain.h", "apo/...".
add_library(kavo_include_roots INTERFACE)
target_include_directories(kavo_include_roots INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})

# Adds each listed area folder; a listed folder without a CMakeLists.txt is an error, so a
# misspelt or missing area never drops out of the build unnoticed.
function(kavo_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "area folder ${CMAKE_CURRENT_SOURCE_DIR}/${dir} has no CMakeLists.txt: "
                          "add the area or take it out of the list in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# The folders below the current one that hold a CMakeLists.txt, sorted (tests/ and bench/
# take every area folder they have).
function(kavo_child_areas out)
  file(GLOB lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  set(children)
  foreach(file IN LISTS lists)
    get_filename_component(dir ${file} DIRECTORY)
    list(APPEND children ${dir})
  endforeach()
  list(SORT children)
  set(${out} ${children} PARENT_SCOPE)
endfunction()

# Qt targets: moc and rcc run on their sources. Everything else stays free of Qt's generators.
function(kavo_qt_target)
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES AUTOMOC ON AUTORCC ON)
  endforeach()
endfunction()

# Every target built in `dir` and below.
function(kavo_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kavo_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Links kavo_warnings and kavo_include_roots into every target built in `dir` and below
# (interface libraries pass the include roots on to their users).
function(kavo_apply_target_defaults dir)
  kavo_targets_below(${dir} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_link_libraries(${target} INTERFACE kavo_include_roots)
    elseif(NOT type STREQUAL "UTILITY")
      target_link_libraries(${target} PRIVATE kavo_warnings kavo_include_roots)
    endif()
  endforeach()
endfunction()

# Copies files into the staged program folder (relative destination), re-copying when they change.
function(kavo_stage_files target destination)
  set(outputs)
  foreach(file IN LISTS ARGN)
    get_filename_component(abs ${file} ABSOLUTE)
    get_filename_component(name ${file} NAME)
    set(out ${KAVO_PROGRAM_DIR}/${destination}/${name})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KAVO_PROGRAM_DIR}/${destination}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${abs} ${out}
      DEPENDS ${abs} VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()

# A device plug-in: a Qt plug-in library in plugins/devices/<folder>/ with its data files beside it.
function(kavo_add_device_plugin name)
  cmake_parse_arguments(P "" "FOLDER" "SOURCES;LIBS;FILES" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Core ${P_LIBS})
  kavo_qt_target(${name})
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${KAVO_PROGRAM_DIR}/plugins/devices/${P_FOLDER})
  if(P_FILES)
    kavo_stage_files(${name}_files plugins/devices/${P_FOLDER} ${P_FILES})
    add_dependencies(${name} ${name}_files)
  endif()
endfunction()

# A GoogleTest executable; every case becomes its own CTest test so `ctest -j` spreads them.
# QT: the test runs inside a QCoreApplication (GUI: a QApplication on the offscreen platform).
# LABEL: a CTest label for its cases (`ctest -L <label>`).
function(kavo_add_test name)
  cmake_parse_arguments(T "QT;GUI" "TIMEOUT;LABEL" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_GUI)
    target_link_libraries(${name} PRIVATE kavo_test_main_gui)
    kavo_qt_target(${name})
  elseif(T_QT)
    target_link_libraries(${name} PRIVATE kavo_test_main_qt)
    kavo_qt_target(${name})
  else()
    target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE kavo_test_support ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # One variable only: gtest_discover_tests splits a property's value at every ";", escaped or
  # not, so a list would reach the tests as its first item. The test main sets the offscreen
  # platform and the browser's sandbox switch itself.
  set(labels)
  if(T_LABEL)
    set(labels LABELS ${T_LABEL})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${labels}
      ENVIRONMENT "KAVO_PROGRAM_DIR=${KAVO_PROGRAM_DIR}")
endfunction()

# Runs a whole test program again under user-mode QEMU on a processor without AVX2
# (Westmere), so the baseline clones of the DSP loops, which older processors run, are
# tested as well as the AVX2 clones this machine picks. KAVO_EXPECT_BASELINE_CPU lets the
# program check that the emulated processor is the one asked for.
find_program(KAVO_QEMU_X86_64 qemu-x86_64)
function(kavo_add_baseline_cpu_test name)
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    return()
  endif()
  if(NOT KAVO_QEMU_X86_64)
    message(WARNING "qemu-x86_64 not found: ${name} is not run on a baseline processor (scripts/setup.sh installs qemu-user)")
    return()
  endif()
  add_test(NAME ${name}.OnABaselineProcessor COMMAND ${KAVO_QEMU_X86_64} -cpu Westmere $<TARGET_FILE:${name}>)
  set_tests_properties(${name}.OnABaselineProcessor PROPERTIES TIMEOUT 600
    ENVIRONMENT "KAVO_EXPECT_BASELINE_CPU=1;KAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# A Google Benchmark executable in build/bench (run by hand or by scripts/bench.sh, never by CTest).
function(kavo_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark_main ${B_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# `kavo_product`: what the program folder needs and nothing else (programs, the effect library,
# plug-ins, pages and the files staged beside them, with whatever libraries they link), so a
# first run need not build every test and benchmark. Every program, shared or module library
# and staging target of the listed area folders and below.
function(kavo_add_product_target)
  add_custom_target(kavo_product)
  foreach(dir IN LISTS ARGN)
    kavo_targets_below(${PROJECT_SOURCE_DIR}/${dir} targets)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|UTILITY)$")
        add_dependencies(kavo_product ${target})
      endif()
    endforeach()
  endforeach()
endfunction()
