# Stand-in FFmpeg libraries for the loader's tests. Each exports the entry-point names of one
# FFmpeg library, as engines/MZkFFmpegEntries.inc lists them, as functions that do nothing, and a
# version function that answers the major its file name carries. A set is one folder under
# <build>/tests/fake_ffmpeg/; the loader tests point the loader at these folders.
file(STRINGS ${CMAKE_SOURCE_DIR}/engines/MZkFFmpegEntries.inc fake_ff_lines REGEX "^ZK_FF_ENTRY")
foreach(lib AVCODEC AVFORMAT AVDEVICE AVUTIL SWSCALE SWRESAMPLE)
  set(fake_ff_names_${lib})
endforeach()
foreach(line IN LISTS fake_ff_lines)
  if(line MATCHES "ZK_FF_ENTRY\\(([A-Z]+), ([A-Za-z0-9_]+), ([A-Z]+), ([A-Za-z0-9_]+)\\)")
    set(lib ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    set(rule ${CMAKE_MATCH_3})
    set(alt ${CMAKE_MATCH_4})
    if(name MATCHES "_version$")
      continue()
    endif()
    # Names that today's FFmpeg keeps in avutil are exported by the avutil stand-in.
    if(rule STREQUAL "RU" OR rule STREQUAL "OU")
      list(APPEND fake_ff_names_AVUTIL ${alt})
    else()
      list(APPEND fake_ff_names_${lib} ${name})
    endif()
  endif()
endforeach()
# Names of older FFmpeg generations that no current library exports.
set(fake_ff_old_names avcodec_alloc_frame avcodec_decode_video2 avcodec_decode_audio4 avcodec_alloc_context
    avpicture_fill av_register_all avcodec_register_all av_lockmgr_register av_open_input_file
    av_find_stream_info check_sample_fmt avcodec_open avcodec_encode_video avcodec_encode_video2
    avcodec_encode_audio avcodec_encode_audio2 avcodec_decode_audio3 av_free_packet av_codec_next
    avcodec_default_release_buffer avcodec_default_get_buffer av_audio_convert_alloc
    av_audio_convert_free av_audio_convert)
foreach(lib AVCODEC AVFORMAT AVDEVICE AVUTIL SWSCALE SWRESAMPLE)
  list(REMOVE_DUPLICATES fake_ff_names_${lib})
  list(REMOVE_ITEM fake_ff_names_${lib} ${fake_ff_old_names})
endforeach()

set(ORBUSTA_FAKE_FFMPEG_TARGETS)
# fake_ffmpeg_lib(<set> <stem> <LIB> <major> [ADD names...] [DROP names...])
function(fake_ffmpeg_lib set stem lib major)
  cmake_parse_arguments(F "" "" "ADD;DROP" ${ARGN})
  set(names ${fake_ff_names_${lib}} ${F_ADD})
  if(F_DROP)
    list(REMOVE_ITEM names ${F_DROP})
  endif()
  set(src "/* Generated: a stand-in ${stem} library for the loader tests. */\n")
  foreach(name IN LISTS names)
    string(APPEND src "int ${name}(void) { return 0; }\n")
  endforeach()
  string(APPEND src "unsigned ${stem}_version(void) { return ${major}u << 16; }\n")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/fake_ffmpeg_src/${set}_${stem}.c)
  file(WRITE ${file}.new "${src}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  set(target fake_ffmpeg_${set}_${stem})
  add_library(${target} SHARED ${file})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${stem} PREFIX "lib" SUFFIX ".so.${major}"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake_ffmpeg/${set} C_VISIBILITY_PRESET default)
  set(ORBUSTA_FAKE_FFMPEG_TARGETS ${ORBUSTA_FAKE_FFMPEG_TARGETS} ${target} PARENT_SCOPE)
endfunction()

# A newer set (majors counted down from the highest tried), with an avdevice 60 that is never tried.
fake_ffmpeg_lib(set60 avformat AVFORMAT 60)
fake_ffmpeg_lib(set60 avcodec AVCODEC 60)
fake_ffmpeg_lib(set60 avutil AVUTIL 58)
fake_ffmpeg_lib(set60 swscale SWSCALE 7)
fake_ffmpeg_lib(set60 swresample SWRESAMPLE 4)
fake_ffmpeg_lib(set60 avdevice AVDEVICE 60)
# The majors this build is compiled for.
fake_ffmpeg_lib(set59 avformat AVFORMAT 59)
fake_ffmpeg_lib(set59 avcodec AVCODEC 59)
fake_ffmpeg_lib(set59 avutil AVUTIL 57)
fake_ffmpeg_lib(set59 swscale SWSCALE 6)
fake_ffmpeg_lib(set59 swresample SWRESAMPLE 4)
# An avcodec that still allocates frames itself, without swresample.
fake_ffmpeg_lib(ver2 avformat AVFORMAT 58)
fake_ffmpeg_lib(ver2 avcodec AVCODEC 58 ADD avcodec_alloc_frame)
fake_ffmpeg_lib(ver2 avutil AVUTIL 56)
fake_ffmpeg_lib(ver2 swscale SWSCALE 5)
# The same without avformat_find_stream_info.
fake_ffmpeg_lib(ver1 avformat AVFORMAT 58 DROP avformat_find_stream_info)
fake_ffmpeg_lib(ver1 avcodec AVCODEC 58 ADD avcodec_alloc_frame)
fake_ffmpeg_lib(ver1 avutil AVUTIL 56)
fake_ffmpeg_lib(ver1 swscale SWSCALE 5)
# A swresample that lacks one of its required names.
fake_ffmpeg_lib(swrmissing avformat AVFORMAT 59)
fake_ffmpeg_lib(swrmissing avcodec AVCODEC 59)
fake_ffmpeg_lib(swrmissing avutil AVUTIL 57)
fake_ffmpeg_lib(swrmissing swscale SWSCALE 6)
fake_ffmpeg_lib(swrmissing swresample SWRESAMPLE 4 DROP swr_get_delay)

foreach(test_target engines_FFmpegFakeLoaderTest)
  if(TARGET ${test_target})
    add_dependencies(${test_target} ${ORBUSTA_FAKE_FFMPEG_TARGETS})
    target_compile_definitions(${test_target} PRIVATE
      ORBUSTA_FAKE_FFMPEG_DIR="${CMAKE_CURRENT_BINARY_DIR}/fake_ffmpeg")
  endif()
endforeach()
