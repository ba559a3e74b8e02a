# Stand-in GStreamer, GObject and GLib libraries for the GStreamer loader's tests. Each exports
# the entry-point names of one library, as engines/MZkGStreamerEntries.inc lists them, as
# functions that answer 0 (so GStreamer's initialisation reports failure). A set is one folder
# under <build>/tests/fake_gstreamer/; the tests point the loader at these folders.
file(STRINGS ${CMAKE_SOURCE_DIR}/engines/MZkGStreamerEntries.inc fake_gst_lines REGEX "^ZK_GST_ENTRY")
foreach(lib CORE GOBJECT GLIB APP VIDEO)
  set(fake_gst_names_${lib})
endforeach()
foreach(line IN LISTS fake_gst_lines)
  if(line MATCHES "ZK_GST_ENTRY\\(([A-Z]+), ([A-Za-z0-9_]+), ([01])\\)")
    list(APPEND fake_gst_names_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endif()
endforeach()

set(ORBUSTA_FAKE_GSTREAMER_TARGETS)
# fake_gstreamer_lib(<set> <file name> <LIB> [DROP names...])
function(fake_gstreamer_lib set file lib)
  cmake_parse_arguments(F "" "" "DROP" ${ARGN})
  set(names ${fake_gst_names_${lib}})
  if(F_DROP)
    list(REMOVE_ITEM names ${F_DROP})
  endif()
  set(src "/* Generated: a stand-in ${file} for the GStreamer loader tests. */\n")
  foreach(name IN LISTS names)
    string(APPEND src "int ${name}(void) { return 0; }\n")
  endforeach()
  string(MAKE_C_IDENTIFIER "${set}_${file}" id)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/fake_gstreamer_src/${id}.c)
  file(WRITE ${source}.new "${src}")
  file(COPY_FILE ${source}.new ${source} ONLY_IF_DIFFERENT)
  set(target fake_gst_${id})
  add_library(${target} SHARED ${source})
  string(REGEX REPLACE "\\.so\\.0$" "" base ${file})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${base} PREFIX "" SUFFIX ".so.0"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake_gstreamer/${set} C_VISIBILITY_PRESET default)
  # A name of its own per set: a loader (or a sanitizer) that keeps a freed library mapped must
  # not hand out one set's library for another's.
  set_target_properties(${target} PROPERTIES NO_SONAME ON)
  target_link_options(${target} PRIVATE -Wl,-soname,${id}.so)
  set(ORBUSTA_FAKE_GSTREAMER_TARGETS ${ORBUSTA_FAKE_GSTREAMER_TARGETS} ${target} PARENT_SCOPE)
endfunction()

# A core library without gst_parse_launch.
fake_gstreamer_lib(noparse libgstreamer-1.0.so.0 CORE DROP gst_parse_launch)
fake_gstreamer_lib(noparse libgobject-2.0.so.0 GOBJECT)
fake_gstreamer_lib(noparse libglib-2.0.so.0 GLIB)
fake_gstreamer_lib(noparse libgstapp-1.0.so.0 APP)
fake_gstreamer_lib(noparse libgstvideo-1.0.so.0 VIDEO)
# Every library named without the "lib" prefix; everything binds, initialisation fails.
fake_gstreamer_lib(noprefix gstreamer-1.0.so.0 CORE)
fake_gstreamer_lib(noprefix gobject-2.0.so.0 GOBJECT)
fake_gstreamer_lib(noprefix glib-2.0.so.0 GLIB)
fake_gstreamer_lib(noprefix gstapp-1.0.so.0 APP)
fake_gstreamer_lib(noprefix gstvideo-1.0.so.0 VIDEO)
# The core libraries, but a video library that lacks a required name.
fake_gstreamer_lib(novideo libgstreamer-1.0.so.0 CORE)
fake_gstreamer_lib(novideo libgobject-2.0.so.0 GOBJECT)
fake_gstreamer_lib(novideo libglib-2.0.so.0 GLIB)
fake_gstreamer_lib(novideo libgstapp-1.0.so.0 APP)
fake_gstreamer_lib(novideo libgstvideo-1.0.so.0 VIDEO DROP gst_video_format_to_fourcc)
# Only the 0.10 generation.
fake_gstreamer_lib(old libgstreamer-0.10.so.0 CORE)

foreach(test_target engines_GStreamerFakeLoaderTest)
  if(TARGET ${test_target})
    add_dependencies(${test_target} ${ORBUSTA_FAKE_GSTREAMER_TARGETS})
    target_compile_definitions(${test_target} PRIVATE
      ORBUSTA_FAKE_GSTREAMER_DIR="${CMAKE_CURRENT_BINARY_DIR}/fake_gstreamer")
  endif()
endforeach()
