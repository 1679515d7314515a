# Fuzz targets (-DMORVEL_FUZZ=ON, with clang; scripts/fuzz.sh configures build-fuzz/ so).
# Every AREA/fuzz/NAME_fuzz.cpp is a libFuzzer target NAME_fuzz linked with that area's
# libraries, or with the libraries named in NAME_fuzz.libs beside it (one per line) when that
# file exists, so a target builds only what it reaches; the custom target fuzz_targets builds
# them all.

function(morvel_fuzz_targets)
  set(all)
  foreach(area common parser core sql embedded dataframe python)
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${area}/fuzz/*_fuzz.cpp)
    get_property(libs GLOBAL PROPERTY MORVEL_${area}_LIBS)
    foreach(src ${srcs})
      get_filename_component(name ${src} NAME_WE)
      add_executable(${name} ${src})
      get_filename_component(dir ${src} DIRECTORY)
      if(EXISTS ${dir}/${name}.libs)
        file(STRINGS ${dir}/${name}.libs own_libs)
        target_link_libraries(${name} PRIVATE ${own_libs})
      else()
        target_link_libraries(${name} PRIVATE ${libs})
      endif()
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      list(APPEND all ${name})
    endforeach()
  endforeach()
  add_custom_target(fuzz_targets)
  if(all)
    add_dependencies(fuzz_targets ${all})
  endif()
endfunction()
