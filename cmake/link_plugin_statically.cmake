# Links a plugin executable against Debian's static archives of gRPC (the
# build without TLS), protobuf, abseil and their helpers, libstdc++ and
# jemalloc. A plugin runs for months on every GPU node: static, it maps only
# the code it uses (idle RSS 16 -> 9 MiB) and starts without relocating 57
# libraries (start to registration ~30 -> ~10 ms); jemalloc hands pages back
# after a burst, where glibc's malloc keeps them (after 10,000 streams
# +90 -> +4 MiB). The arguments after `target` are the project libraries it
# stands on: in one group with the system archives every reference into gRPC
# resolves to the static copy, and --as-needed drops the shared libraries that
# their targets still name. Not with the sanitizers,
# which bring their own allocator.
function(link_plugin_statically target)
  if(SANITIZE)
    return()
  endif()
  set(dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
  file(GLOB absl ${dir}/libabsl_*.a)
  set(group)
  foreach(lib ${ARGN})
    list(APPEND group $<TARGET_FILE:${lib}>)
  endforeach()
  foreach(name grpc++_unsecure grpc_unsecure gpr upb address_sorting cares re2 z protobuf jemalloc_pic)
    list(APPEND group ${dir}/lib${name}.a)
  endforeach()
  target_link_libraries(${target} PRIVATE -Wl,--start-group ${group} ${absl} -Wl,--end-group)
  target_link_options(${target} PRIVATE -Wl,--as-needed -static-libstdc++ -static-libgcc)
  # A shared copy next to the static one would split gRPC's global state.
  add_custom_command(TARGET ${target} POST_BUILD VERBATIM
    COMMAND sh -c "! readelf -d \"$1\" | grep -E 'NEEDED.*lib(grpc|gpr|upb|absl|protobuf|jemalloc|stdc)'"
            sh $<TARGET_FILE:${target}>)
endfunction()
