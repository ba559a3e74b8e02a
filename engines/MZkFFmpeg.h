// The FFmpeg loader: finds the FFmpeg libraries at run time, binds their entry points, decides
// the interface generation and registers FFmpeg once per process. Process-wide state, written
// only under the loader's lock (and never while a media object exists); callable from any
// thread. No FFmpeg library is linked: without them every FFmpeg feature answers "not supported".
#pragma once

#include <cstdint>
#include <string>

namespace orbusta {

// Generations of the FFmpeg programming interface (ordinals 0..6). Ver1: no
// avformat_find_stream_info; Ver2: frames from avcodec_alloc_frame; Ver3..Ver7: avformat
// majors up to 57, 58, 59, 60, and 61 or later.
enum TZkVER_FFMPEG : uint8_t {
    zkffmpeg_Ver1,
    zkffmpeg_Ver2,
    zkffmpeg_Ver3,
    zkffmpeg_Ver4,
    zkffmpeg_Ver5,
    zkffmpeg_Ver6,
    zkffmpeg_Ver7
};

// Folder of the FFmpeg libraries, ending with '/'; empty = the system's library search. Set
// only by a successful load.
extern std::string FFMpegDirectory;
// All required libraries and entry points are loaded.
extern bool init_ffmpeg;
// The text of the last load failure (also set by optional entry points that are missing, so a
// successful load may leave a "Procedure ... not found!" text here).
extern std::string libFFMPEG_dynamic_dll_error;
// Full file names found for avformat, avcodec, avutil, swscale, swresample and avdevice; empty
// when none was found.
extern std::string dll_av_format, dll_av_codec, dll_av_util, dll_sws_lib, dll_swr_lib, dll_av_device;
// The generation of the loaded interface, and the major version of the avformat found.
extern TZkVER_FFMPEG zkFFMPEG;
extern int32_t zkFFmpegLibAVFormatVersionMajor;

// A rational number as FFmpeg keeps it.
struct TAVRational {
    int32_t num = 0;
    int32_t den = 1;
};
// 1/1000000 (FFmpeg's AV_TIME_BASE_Q; its header defines that name as a macro).
extern const TAVRational zkAV_TIME_BASE_Q;

// True when FFmpeg can be used: the first call loads (from FFMpegDirectory), later calls do not
// search again; registration follows on the first call after a successful load. False also
// when the libraries found are of other majors than this build was made for (the reason is in
// libFFMPEG_dynamic_dll_error; zkFFMPEG still tells their generation).
bool IsSupportedFFmpeg();
// Unregisters, frees what was loaded and loads anew from Directory (empty = the system's
// search). Refused (false, with a reason in libFFMPEG_dynamic_dll_error) while a media object
// exists. True when the libraries are loaded and of this build's majors.
bool LoadFFMpegLibraries(const std::string& Directory);
// The search and binding; nothing when init_ffmpeg is already true.
void libFFMPEG_dynamic_dll_init(const std::string& Directory);
// Frees every loaded FFmpeg library and clears init_ffmpeg.
void libFFMPEG_dynamic_dll_done();
// FFmpeg's one-time process registration and its undoing.
void RegisterFFMPEG();
void UnregisterFFMPEG();
// The lock-manager callback of older FFmpeg generations (operations: 0 create, 1 obtain,
// 2 release, 3 destroy).
int32_t FFmpegLockManager(void** Mutex, int32_t Op);

// True when the libraries loaded are of the majors this build was compiled for.
bool FFmpegMajorsMatch();
// Media objects alive (a reload is refused while this is above 0). Kept by the media object.
void ZkFFmpegObjectAttach();
void ZkFFmpegObjectDetach();
int32_t ZkFFmpegObjectCount();

// Small routines that mirror FFmpeg's header macros (av_ts2str, av_ts2timestr and av_err2str
// are macros there, so the routines carry the names of the functions behind them).
double av_q2d(TAVRational A);
TAVRational av_make_q(int32_t Num, int32_t Den);
// "%d" of the time stamp, or "NOPTS" for the no-value time stamp (at most 32 characters).
std::string av_ts_make_string(int64_t Ts);
// The time stamp times TimeBase with "%.6g", or "NOPTS".
std::string av_ts_make_time_string(int64_t Ts, TAVRational TimeBase);
// The text av_strerror gives for an FFmpeg error number (empty without FFmpeg).
std::string av_make_error_string(int32_t ErrNum);

}  // namespace orbusta
