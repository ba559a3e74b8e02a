# Copies one public header for installation: cmake -DIN=<tree header> -DOUT=<copy> -P this.
# The tree includes its headers by folder ("camera/MZkCamera.h"); the installed copy includes
# them under the suite's prefix ("orbusta/camera/MZkCamera.h"), so that only <prefix>/include
# is on an application's include path and no folder of the suite meets one of its own.
cmake_minimum_required(VERSION 3.25)
if(NOT IN OR NOT OUT)
  message(FATAL_ERROR "OrbustaPrefixHeader.cmake needs -DIN=<header> -DOUT=<copy>")
endif()
file(READ "${IN}" text)
string(REGEX REPLACE
  "(#[ \t]*include[ \t]*\")(platform|foundation|camera|viewers|ipcam|engines|streaming|audio)/"
  "\\1orbusta/\\2/" text "${text}")
file(WRITE "${OUT}" "${text}")
