/*
 * Holds two constant tables of stream URL templates and turns a template into a finished URL by a
 * fixed chain of case-insensitive text replacements. A reader takes a table and its row count from
 * ZkCamFormatTable, keeps the rows whose Device shares a maker with its own set, and passes a
 * row's URL to PrepareURL, or to PrepareShownURL for text that people will see. Both hand over to
 * Expand and differ only in the credentials they give it and in a last masking step. A live camera
 * is first copied into a TZkCamURLSettings, so the expansion works on plain values. Apart from the
 * constant tables no state is shared, and calls need no particular order.
 */
#include "ipcam/stream/MZkIPCamList.h"

#include <cctype>

#include "camera/MZkCamera.h"
#include "foundation/net/MZkInetUtils.h"
#include "platform/rtl/SysUtils.h"

namespace orbusta {

namespace {

// Wraps one maker in a set so that a row's Device can be written as a union. Set(zkctPanasonic) |
// Set(zkctAxis) holds both makers, and ZkCamFormatApplies then accepts the row for a query that
// names either of them.
constexpr TZkCameraTypes Set(TZkCameraType T) { return TZkCameraTypes{T}; }

// Serves twice in ZkCamURLSettingsOf: as the port handed to the parser for an RTSP URL, and as the
// RTSP port of a camera whose own URL is not RTSP.
constexpr uint16_t kDefaultRTSPPort = 554;

// Every occurrence of What (compared without regard to case) replaced by With; the text
// inserted is not looked at again.
std::string ReplaceAllNoCase(const std::string& Text, const std::string& What, const std::string& With) {
    // An empty What would be found at every position, and from would advance by zero, so the loop
    // below would never end.
    if (What.empty()) return Text;
    // The lowered copies serve only for searching. Offsets found in lowText are applied to Text,
    // which relies on LowerCase keeping every byte at its position.
    const std::string lowText = LowerCase(Text);
    const std::string lowWhat = LowerCase(What);
    std::string out;
    // Only a starting capacity: when With is longer than What, the string grows past it as needed.
    out.reserve(Text.size());
    size_t from = 0;
    for (;;) {
        const size_t at = lowText.find(lowWhat, from);
        if (at == std::string::npos) break;
        // The stretch before the match is copied from Text, not from lowText, so paths and
        // parameter names keep their original case; many cameras treat these as case-sensitive.
        out.append(Text, from, at - from);
        out += With;
        // from counts in Text, not in out, so it moves by the length of What whatever the length
        // of With. For Text "a[channel]b", What "[CHANNEL]" and With "1", at is 1 and from becomes
        // 1 + 9 = 10, which leaves "b" for the tail and gives "a1b".
        from = at + What.size();
    }
    // Adds what follows the last match. Without a match from is still 0 and the whole text is
    // copied; after a match at the very end from equals the size, which append accepts and adds
    // nothing.
    out.append(Text, from, std::string::npos);
    return out;
}

}  // namespace

// The tables keep one camera model a line, as the rows are numbered and looked up by number.
// clang-format off
const TZkCamFormat CamAnyMJPEG[68] = {
    {Set(zkctTrendnet), "TV-IP501W, TV-IP422W", "MJPEG", "http://IPADDRESS/cgi/mjpg/mjpg.cgi"},  // 0
    {Set(zkctTrendnet), "TV-IP572WI, TV-IP551W, TV-IP512WN, TV-IP512P", "MJPEG", "http://IPADDRESS/goform/video2"},  // 1
    {Set(zkctTrendnet), "TV-IP672P, TV-IP612WN, TV-IP612P, TV-IP572WI", "MJPEG", "http://IPADDRESS/view2.cgi"},  // 2
    {Set(zkctPanasonic), "BL-C111A", "MJPEG", "http://IPADDRESS/image.jpg?type=motion"},  // 3
    {Set(zkctPanasonic), "WV-SF*, WV-SC385, WV-NW502S, WV_NW484", "MJPEG", "http://IPADDRESS/cgi-bin/nphContinuousServerPush"},  // 4
    {Set(zkctPanasonic), "WV-SP306, WV-SP105, WV-SF*, WV-SC385", "MJPEG", "http://IPADDRESS/cgi-bin/camera"},  // 5
    {Set(zkctPanasonic), "WV-SP306, WV-NW484S, WV-NS324, WV-NP244", "MJPEG", "http://IPADDRESS/cgi-bin/jpeg?connect=start&vmdinfo=none&UID=9&ch=[CHANNEL]"},  // 6
    {Set(zkctPanasonic), "WV-SP508, WV-SF346, WV-SC385, WV-NW964", "MJPEG", "http://IPADDRESS/nphMotionJpeg"},  // 7
    {Set(zkctPanasonic), "WV-SW172, WV-SP306, wv-sp105, WV-SF336", "MJPEG", "http://IPADDRESS/nphMotionJpeg?[WIDTH]x[HEIGHT]"},  // 8
    {Set(zkctPanasonic), "WV-SW175, WV-SW155, WV-SF138, WV-SC384, WV-NP304, Other, bl-vp104, BL-VP101", "MJPEG", "http://IPADDRESS/cgi-bin/mjpeg"},  // 9
    {Set(zkctPanasonic), "WV-SW396, WV-sw174w, WV-SW152, WV-st165", "MJPEG", "http://IPADDRESS/cgi-bin/mjpeg?stream=[CHANNEL]"},  // 10
    {Set(zkctPanasonic), "WV-SW396E, WV-SP105E, Other, BL-VP101", "MJPEG", "http://IPADDRESS/cgi-bin/mjpeg?session_id=[CHANNEL]"},  // 11
    {Set(zkctPanasonic) | Set(zkctAxis), "1_Generic, WV-SW598, WV-SW558, WV-SW396", "MJPEG", "http://IPADDRESS/nphMotionJpeg?[WIDTH]x[HEIGHT]"},  // 12
    {Set(zkctAxis), "AXIS M1114", "MJPEG", "http://IPADDRESS/axis-cgi/mjpg/video.cgi?VideoFormat=mjpeg&resolution=[WIDTH]x[HEIGHT]&camera=[CHANNEL]&compression=25"},  // 13
    {Set(zkctAxis), "2401 Server Series", "MJPEG", "http://IPADDRESS/cgi-bin/halfsize.jpg?camera=[CHANNEL]"},  // 14
    {Set(zkctAxis), "2401 Server Series, 2400, 2100", "MJPEG", "http://IPADDRESS/cgi-bin/fullsize.jpg?camera=[CHANNEL]"},  // 15
    {Set(zkctAxis), "2401 Server Series, 2100", "MJPEG", "http://IPADDRESS/cgi-bin/hugesize.jpg?camera=[CHANNEL]"},  // 16
    {Set(zkctAxis), "Web Cam, Q7404, Q7041, Q6044, Q6035-E", "MJPEG", "http://IPADDRESS/axis-cgi/mjpg/video.cgi"},  // 17
    {Set(zkctPlanet), "ICA-HM132/136/316, ICA-HM101, ICA-550, ICA-150", "MJPEG", "http://IPADDRESS/img/mjpeg.jpg"},  // 18
    {Set(zkctPlanet), "ICA-M220", "MJPEG", "http://IPADDRESS/snapshot.cgi"},  // 19
    {Set(zkctPlanet), "Other, ICA-108W, ICA-108, ICA-100C, Unknown", "MJPEG", "http://IPADDRESS/img/mjpeg.cgi"},  // 20
    {Set(zkctPlanet), "Other, Ica-108w, Unknown, Q7404", "MJPEG", "http://IPADDRESS/mjpg/video.mjpg"},  // 21
    {Set(zkctPlanet), "Other, ICA-8350, ICA-5350v, ICA-510, ICA-108, Unknown", "MJPEG", "http://IPADDRESS/mjpg/video.cgi"},  // 22
    {Set(zkctPlanet), "Other", "MJPEG", "http://IPADDRESS/mjpg/1/video.mjpg"},  // 23
    {Set(zkctDLink), "DCS-7413, DCS3710B1, dcs-2332l", "MJPEG", "http://IPADDRESS/ipcam/stream.cgi"},  // 24
    {Set(zkctDLink), "Other", "MJPEG", "http://IPADDRESS/mjpeg.cgi"},  // 25
    {Set(zkctDLink), "TV-IP572PI, Other", "MJPEG", "http://IPADDRESS/video/mjpg.cgi"},  // 26
    {Set(zkctArcVision), "Other", "MJPEG", "http://IPADDRESS/image?res=half"},  // 27
    {Set(zkctACTi) | Set(zkctDLink), "ACM-4201, Other, DSC-931L, DSC-920", "MJPEG", "http://IPADDRESS/mjpeg.cgi?user=[USERNAME]&password=[PASSWORD]&channel=[CHANNEL]"},  // 28
    {Set(zkctACTi), "tcm-7811, TCM5311, TCM3011, TCM 4511", "MJPEG", "http://IPADDRESS/cgi-bin/cmd/system?GET_STREAM&USER=[USERNAME]&PWD=[PASSWORD]"},  // 29
    {Set(zkctFoscam), "FI8904W", "MJPEG", "http://IPADDRESS/user/videostream.cgi"},  // 30
    {Set(zkctFoscam) | Set(zkctArcVision), "FI8909W, C735, ARC-19220", "MJPEG", "http://IPADDRESS/cgi-bin/net_jpeg.cgi?CH=[CHANNEL]"},  // 31
    {Set(zkctFoscam), "FI8918W", "MJPEG", "http://IPADDRESS/getimage?camera=[CHANNEL]"},  // 32
    {Set(zkctFoscam), "FI8918W, FI8908, FI18905W, 241S", "MJPEG", "http://IPADDRESS/videostream.cgi?usr=[USERNAME]&pwd=[PASSWORD]"},  // 33
    {Set(zkctFoscam), "FI9821W, FI9802W, FI9801W", "MJPEG", "http://IPADDRESS/cgi-bin/CGIStream.cgi?cmd=GetMJStream"},  // 34
    {Set(zkctFoscam), "Other", "MJPEG", "http://IPADDRESS/videostream.cgi?user=[USERNAME]&pwd=[PASSWORD]"},  // 35
    {Set(zkctFoscam), "Other, FI8919W, FI8918W, FI8916W", "MJPEG", "http://IPADDRESS/videostream.cgi?&user=[USERNAME]&pwd=[PASSWORD]"},  // 36
    {Set(zkctFoscam), "Other", "MJPEG", "http://IPADDRESS/cgi/mjpg/mjpeg.cgi"},  // 37
    {Set(zkctFoscam), "Other, FI8910W, FI8905W, FI8903W_Elita", "MJPEG", "http://IPADDRESS/videostream.cgi?user=[USERNAME]&password=[PASSWORD]"},  // 38
    {Set(zkctFoscam), "Other", "MJPEG", "http://IPADDRESS/videostream.cgi"},  // 39
    {Set(zkctGenius), "Other", "MJPEG", "http://IPADDRESS/video.cgi"},  // 40
    {Set(zkctAviosys), "9060-I", "MJPEG", "http://IPADDRESS/cgi-bin/Stream?Video"},  // 41
    {Set(zkctAviosys), "9100a", "MJPEG", "http://IPADDRESS/GetData.cgi?CH=[CHANNEL]"},  // 42
    {Set(zkctAviosys), "9100a", "MJPEG", "http://IPADDRESS/GetData.cgi?camera=[CHANNEL]"},  // 43
    {Set(zkctAviosys), "Kamera 9070 Series", "MJPEG", "http://IPADDRESS/ipcam/mjpeg.cgi"},  // 44
    {Set(zkctFoscam) | Set(zkctVivotek), "NCL612W, Porongueta Plus, Other", "MJPEG", "http://IPADDRESS/videostream.cgi"},  // 45
    {Set(zkctVivotek), "other, nc1600, IP Kamera 9060A, 9070", "MJPEG", "http://IPADDRESS/GetData.cgi"},  // 46
    {Set(zkctAxis) | Set(zkctVivotek), "Zap, Other, Axis, 241s", "MJPEG", "http://IPADDRESS/axis-cgi/mjpg/video.cgi?camera=[CHANNEL]"},  // 47
    {Set(zkctVivotek), "pz8111W, Other, IP8331, fd8136", "MJPEG", "http://IPADDRESS/video2.mjpg"},  // 48
    {Set(zkctVivotek), "PZ8111W, PZ-71X1, PZ61X2, PZ6114", "MJPEG", "http://IPADDRESS/video.jpg"},  // 49
    {Set(zkctVivotek), "SD-7313, PZ8111W, PZ-71X1, PZ71X1", "MJPEG", "http://IPADDRESS/video.mjpg"},  // 50
    {Set(zkctVivotek), "SD81x1, SD-7313, PZ-71x1, PZ-7122", "MJPEG", "http://IPADDRESS/video[CHANNEL].mjpg"},  // 51
    {Set(zkctVivotek), "VS2403 Video Server, PZ-71X1, PT3122, PT3112/3122 SER?ES", "MJPEG", "http://IPADDRESS/cgi-bin/video.jpg?cam=[CHANNEL]"},  // 52
    {Set(zkctVivotek), "VS8401 Video Server, PZ-71X1, PZ-7122, PZ61X2", "MJPEG", "http://IPADDRESS/cgi-bin/viewer/video.jpg"},  // 53
    {Set(zkctAviosys) | Set(zkctSamsung), "2080r, Other, 9100A, 9070, 9000/9100 Series", "MJPEG", "http://IPADDRESS/GetData.cgi?CH=[CHANNEL]&Codec=jpeg&Size=[WIDTH]x[HEIGHT]"},  // 54
    {Set(zkctFoscam) | Set(zkctSamsung), "Camera, FI9805W, FI8910W, Other", "MJPEG", "http://IPADDRESS/?camid=[CHANNEL]"},  // 55
    {Set(zkctSamsung), "Camera", "MJPEG", "http://IPADDRESS/?action=stream"},  // 56
    {Set(zkctSamsung), "GT-i0980, Camera, Other", "MJPEG", "http://IPADDRESS/"},  // 57
    {Set(zkctPanasonic) | Set(zkctSamsung) | Set(zkctTrendnet), "Other, WV Series, TV-IP751WC", "MJPEG", "http://IPADDRESS/img/video.mjpeg"},  // 58
    {Set(zkctSamsung), "SC-D353, DC-D353", "MJPEG", "http://IPADDRESS/?&AUDIO=YES&CHOPIMAGE=YES&STREAM=YES&WANTIMAGE=[CHANNEL].JPG&SENDEMPTYIMAGES=NO"},  // 59
    {Set(zkctSamsung), "SMT DVR", "MJPEG", "http://IPADDRESS/cgi-bin/fwstream.cgi?ServerId=0&AppKey=0x3B51A9C2&PortId=0&CameraId=[CHANNEL]&PauseTime=0&FwCgiVer=0x0001"},  // 60
    {Set(zkctSamsung), "SN?-???? Camera, Camera (2)", "MJPEG", "http://IPADDRESS/cgi-bin/video.cgi?msubmenu=mjpg"},  // 61
    {Set(zkctSamsung), "SNP-3301, Galaxy admire", "MJPEG", "http://IPADDRESS/mjpeg?res=full&x0=0&y0=0&x1=100%&y1=100%&2&doublescan=0"},  // 62
    {Set(zkctSamsung), "STW Camera, SNP-3301", "MJPEG", "http://IPADDRESS/public/video.cgi?ch=[CHANNEL]"},  // 63
    {Set(zkctSamsung), "Ultra", "MJPEG", "http://IPADDRESS/video?profile=[CHANNEL]"},  // 64
    {Set(zkctSamsung), "we, Ultra, Tab3, Stratosphere", "MJPEG", "http://IPADDRESS/videofeed"},  // 65
    {Set(zkctSamsung), "xxx, SNP-3301, SND-7080, SNC-B5395", "MJPEG", "http://IPADDRESS/video?submenu=mjpg"},  // 66
    {Set(zkctUnknown), "Other", "MJPEG", "http://IPADDRESS/webcapture.jpg?command=snap&channel=[CHANNEL]"},  // 67
};

const TZkCamFormat CamAnyH264[75] = {
    {Set(zkctTrendnet), "IP312WN", "FFMPEG", "rtsp://IPADDRESS/cam/realmonitor"},  // 0
    {Set(zkctTrendnet), "TV-312W/A", "VLC", "rtsp://IPADDRESS/cam/realmonitor?channel=[CHANNEL]&authbasic=[AUTH]"},  // 1
    {Set(zkctTrendnet), "TV-IP310PI", "VLC", "rtsp://IPADDRESS/[CHANNEL]/1:1/main"},  // 2
    {Set(zkctTrendnet), "TV-IP310PI H264", "FFMPEG", "rtsp://IPADDRESS/Streaming/Channels/2"},  // 3
    {Set(zkctTrendnet), "TV-IP311PI, TV-IP310PI", "VLC", "rtsp://IPADDRESS/PSIA/Streaming/channels/1?videoCodecType=MPEG4"},  // 4
    {Set(zkctTrendnet), "TV-IP312, TV-IP311PI, TV-IP311, TV-IP310PI_dk, TV-IP310PI, IP-TV1311PI, 311, 310", "FFMPEG", "rtsp://IPADDRESS/Streaming/Channels/1"},  // 5
    {Set(zkctTrendnet), "TV-IP672WI, TV-IP672PI, TVIP672PI, TV-IP662PI", "FFMPEG", "rtsp://IPADDRESS/OVProfile00"},  // 6
    {Set(zkctPanasonic), "BL-C131A, BL-C111A, BL-C10A, BB-HCM531A", "VLC", "rtsp://IPADDRESS/nphMpeg4/g726-640x48"},  // 7
    {Set(zkctPanasonic) | Set(zkctTrendnet), "Other, TV-312W/A", "VLC", "rtsp://IPADDRESS/cam/realmonitor?channel=[CHANNEL]"},  // 8
    {Set(zkctPanasonic), "WV-SW355, WV-SF335, WV-NW502S, WV-NW484S", "VLC", "rtsp://IPADDRESS/MediaInput/mpeg4"},  // 9
    {Set(zkctPanasonic), "WV-SW458E, WV-SW458, WV-SW355E, WV-SW355, WV-SW352, WV-SW316, WV-SW175", "FFMPEG", "rtsp://IPADDRESS/ONVIF/MediaInput"},  // 10
    {Set(zkctPlanet), "ICA-510", "VLC", "rtsp://IPADDRESS/ipcam_h264.sdp"},  // 11
    {Set(zkctPlanet), "ICA-HM120", "VLC", "rtsp://IPADDRESS/media/media.amp"},  // 12
    {Set(zkctPlanet), "Other, ICA-M220, ICA-HM230, ICA-HM132/136/316", "FFMPEG", "http://IPADDRESS/h264"},  // 13
    {Set(zkctPlanet), "Other, ICA-510", "VLC", "rtsp://IPADDRESS/img/media.sav"},  // 14
    {Set(zkctPlanet), "Other", "VLC", "rtsp://IPADDRESS/video"},  // 15
    {Set(zkctPlanet), "Other, ICA-HM132/136/316", "VLC", "rtsp://IPADDRESS/v2"},  // 16
    {Set(zkctPlanet), "Other, ICA-HM132/136/316", "VLC", "rtsp://IPADDRESS/h264/ch1/sub/"},  // 17
    {Set(zkctPlanet), "Other, ICA-HM100, ICA-108W, Unknown", "VLC", "rtsp://IPADDRESS/jpeg"},  // 18
    {Set(zkctPlanet), "Other, ICA-HM230, ICA-HM132/136/316, ICA-HM100", "VLC", "rtsp://IPADDRESS/ipcam.sdp"},  // 19
    {Set(zkctPlanet), "Planet, Kamera, HM126", "VLC", "rtsp://IPADDRESS/cam[CHANNEL]/h264"},  // 20
    {Set(zkctPlanet), "PLANET, OTHER, ICA-M220, ICA-HM230", "FFMPEG", "http://IPADDRESS/jpeg"},  // 21
    {Set(zkctACTi) | Set(zkctPlanet), "ACM-4200, Other, ICA-M220, ICA-HM620", "VLC", "rtsp://IPADDRESS/h264"},  // 22
    {Set(zkctACTi), "B95", "FFMPEG", "rtsp://IPADDRESS/onvif-stream1"},  // 23
    {Set(zkctACTi), "Other, KCM-3311, E96, E84", "FFMPEG", "rtsp://IPADDRESS/stream1"},  // 24
    {Set(zkctBeward), "B1710RV", "FFMPEG", "rtsp://IPADDRESS/av0_0"},  // 25
    {Set(zkctBeward), "xxx, Other, bd4330dh, BD Series", "VLC", "rtsp://IPADDRESS/live/h264"},  // 26
    {Set(zkctGenius), "350TR, 310R", "VLC", "rtsp://IPADDRESS/avn=2"},  // 27
    {Set(zkctVivotek), "IP8362, 8332, 8134V", "FFMPEG", "rtsp://IPADDRESS/live4.sdp"},  // 28
    {Set(zkctVivotek), "NR8x01 NVR", "VLC", "rtsp://IPADDRESS/[USERNAME]/stream0"},  // 29
    {Set(zkctBeward) | Set(zkctVivotek), "VS2403 Video Server, Other", "VLC", "rtsp://IPADDRESS/live/ch00_0"},  // 30
    {Set(zkctPanasonic) | Set(zkctSamsung), "Other", "VLC", "rtsp://IPADDRESS/MediaInput/h264"},  // 31
    {Set(zkctSamsung), "Others", "FFMPEG", "rtsp://IPADDRESS/profile[CHANNEL]/media.smp"},  // 32
    {Set(zkctSamsung), "SNB-2000", "VLC", "http://IPADDRESS/video/cam[CHANNEL]/2.0?audio=0&stream=0"},  // 33
    {Set(zkctSamsung), "SNP-3370/TH, SNP-3301/H", "FFMPEG", "rtsp://IPADDRESS/mjpegunicast"},  // 34
    {Set(zkctSamsung), "SNP-3370/TH, SNP-3301/H", "FFMPEG", "rtsp://IPADDRESS/h264unicast"},  // 35
    {Set(zkctSamsung), "SNV-3081, SNV-3080", "FFMPEG", "rtsp://IPADDRESS/MPEG4/media.smp"},  // 36
    {Set(zkctSamsung), "SNV-3081, SNV-3080, SND-3080/F, SNB-3000", "FFMPEG", "rtsp://IPADDRESS/H264/media.smp"},  // 37
    {Set(zkctSamsung), "SNV-6013", "FFMPEG", "rtsp://IPADDRESS/onvif/profile2/media.smp"},  // 38
    {Set(zkctSamsung), "SNV-6084R, SNV-3081, SNB-3000, SNB-2000", "FFMPEG", "rtsp://IPADDRESS/MJPEG/media.smp"},  // 39
    {Set(zkctSamsung), "SNV-6084R, SNV-6013, SNO-6019 Camera, SNO-6011R", "FFMPEG", "rtsp://IPADDRESS/onvif/profile1/media.smp"},  // 40
    {Set(zkctSamsung), "STW CAMERA, SNP-3370/TH", "VLC", "rtsp://IPADDRESS/mpeg4unicast"},  // 41
    {Set(zkctAviosys) | Set(zkctAxis), "206, Other, KAMERA 9070 SERIES, KAMERA 9060 I/O/MP", "VLC", "rtsp://IPADDRESS/mpeg4"},  // 42
    {Set(zkctAxis), "M1114", "FFMPEG", "rtsp://IPADDRESS/axis-media/media.amp?videocodec=h264&resolution=[WIDTH]%C3%97[HEIGHT]&streamprofile=Quality&tcp&compression=0"},  // 43
    {Set(zkctAxis), "ILS", "FFMPEG", "http://IPADDRESS/stream.asf"},  // 44
    {Set(zkctAxis), "m1103, 1_Generic, HM126", "VLC", "rtsp://IPADDRESS/axis-media/media.amp?videocodec=h264"},  // 45
    {Set(zkctAxis), "Other", "VLC", "rtsp://IPADDRESS/mpeg4cif"},  // 46
    {Set(zkctAxis), "Q7401, Q6032-E, P8514, P5512-E", "FFMPEG", "rtsp://IPADDRESS/onvif-media/media.amp"},  // 47
    {Set(zkctAxis), "WEB CAM, Q7404, Q6035-E, Q1755", "VLC", "rtsp://IPADDRESS/axis-media/media.amp"},  // 48
    {Set(zkctAxis), "yes, WEB CAM, P5512, P3367", "VLC", "rtsp://IPADDRESS/mpeg4/media.amp"},  // 49
    {Set(zkctDLink), "DCS-7413, DCS-7110, DCS-7010L, DCS-6010L", "FFMPEG", "rtsp://IPADDRESS/live2.sdp"},  // 50
    {Set(zkctDLink), "DCS-932L", "VLC", "rtsp://IPADDRESS/HighResolutionVideo"},  // 51
    {Set(zkctDLink), "DSC-942L, D-Link, DCS-942Lcar, DCS-942L", "VLC", "rtsp://IPADDRESS/play2.sdp"},  // 52
    {Set(zkctDLink), "Other", "VLC", "rtsp://IPADDRESS/play3.sdp"},  // 53
    {Set(zkctDLink), "Other", "VLC", "http://IPADDRESS/cgi-bin/view.cgi?chn=[CHANNEL]&u=[USERNAME]&p=[PASSWORD]"},  // 54
    {Set(zkctDLink), "Other", "VLC", "rtsp://IPADDRESS/play1.sdp"},  // 55
    {Set(zkctDLink), "Other", "VLC", "rtsp://IPADDRESS/live3.sdp"},  // 56
    {Set(zkctSmartec) | Set(zkctACTi) | Set(zkctSamsung), "3096, SRD-165, TCM5111, TCM3511", "VLC", "rtsp://IPADDRESS/"},  // 57
    {Set(zkctFoscam) | Set(zkctTrendnet), "720p-rtsp-554, TV-IP310PI", "VLC", "rtsp://IPADDRESS/cam1/mpeg4"},  // 58
    {Set(zkctFoscam) | Set(zkctDLink), "DCS-5222LB1", "FFMPEG", "rtsp://IPADDRESS/live1.sdp"},  // 59
    {Set(zkctFoscam), "FI8608W", "FFMPEG", "rtsp://IPADDRESS/cam1/onvif-h264"},  // 60
    {Set(zkctFoscam) | Set(zkctDLink), "FI8905W, D-Link, DCS-5220 FFMPEG, DCS-5220", "VLC", "rtsp://IPADDRESS/live.sdp"},  // 61
    {Set(zkctFoscam) | Set(zkctPlanet), "FI8909W, OTHER, IVS-H125, ICA-220-nr1, ICA-210, ICA-108W, ICA HM-312", "VLC", "http://IPADDRESS/cgi-bin/net_video.cgi?channel=[CHANNEL]"},  // 62
    {Set(zkctFoscam) | Set(zkctTrendnet), "FI9820w, TV-IP310PI", "VLC", "rtsp://IPADDRESS/ch0_0.h264"},  // 63
    {Set(zkctFoscam), "FI9820w", "VLC", "http://IPADDRESS/iphone/11?[USERNAME]:[PASSWORD]"},  // 64
    {Set(zkctFoscam), "FI9820W, FI8910W, RC4010, Other, ICA-550, ICA-510, ICA-150 MPEG4, ICA-106", "VLC", "http://IPADDRESS/img/video.asf"},  // 65
    {Set(zkctFoscam), "FR4020A2, FI8905W, FI8902W, FI18918W, FI 8910W, Other", "VLC", "rtsp://IPADDRESS/video.mp4"},  // 66
    {Set(zkctFoscam), "Other, FI9820, FI8910W, FI8908W, FI8905W, FI8904W, FI8602W", "FFMPEG", "http://IPADDRESS/videostream.cgi"},  // 67
    {Set(zkctFoscam), "Other, FI9820, FI9802W, FI8919W, FI8918W_TD, FI8918W, FI8918E, FI8910W", "FFMPEG", "http://IPADDRESS/videostream.asf?usr=[USERNAME]&pwd=[PASSWORD]"},  // 68
    {Set(zkctFoscam), "Other, FI9820w, FI9820, FI9802W-RTSP-H264", "VLC", "rtsp://IPADDRESS/11"},  // 69
    {Set(zkctFoscam), "Outside, Other", "FFMPEG", "rtsp://IPADDRESS/videoMain"},  // 70
    {Set(zkctFoscam), "poczta, Out.Ip CAM, Other, noname, LivingRoom, Indoor PTZ, In_IP CAM, FR4020AZ", "FFMPEG", "http://IPADDRESS/videostream.asf"},  // 71
    {Set(zkctFoscam), "Valami, SPECIALIZED, SPECIAL, Other", "FFMPEG", "http://IPADDRESS/videostream.asf?user=[USERNAME]&pwd=[PASSWORD]"},  // 72
    {Set(zkctDLink), "DCS-8630LH", "FFMPEG", "rtsp://IPADDRESS/live/profile.0"},  // 73
    {Set(zkctUnknown), "IP-Buddy", "FFMPEG", "rtsp://IPADDRESS/user=[USERNAME]_password=[PASSWORD]_channel=0_stream=0.sdp?real_stream"},  // 74
};
// clang-format on

const TZkCamFormat* ZkCamFormatTable(TZkVideoFormat Format, int32_t& Count) {
    // Count is an output only and is set on both paths; whatever it held before is ignored. The
    // returned pointer refers to a constant array that lives as long as the program, so the caller
    // must not free it, and valid indexes run from 0 to Count - 1.
    if (Format == zkvfMJPEG) {
        Count = kCamAnyMJPEGCount;
        return CamAnyMJPEG;
    }
    // There is no failure result: a format other than zkvfMJPEG, even one added to the enumeration
    // later, ends up here.
    Count = kCamAnyH264Count;
    return CamAnyH264;
}

namespace {

// The expansion itself; the user name and password go in as given (the callers encode or
// mask them).
std::string Expand(const TZkCamURLSettings& Camera, const std::string& Template, const std::string& UserName,
                   const std::string& Password) {
    // Without a template there is nothing to fill, so the result is empty rather than a bare host.
    if (Template.empty()) return {};
    const bool isRtsp = LowerCase(Template).find("rtsp://") != std::string::npos;
    const uint16_t port = isRtsp ? Camera.RTSPPort : Camera.CameraPort;
    // Port 0 means that no port is written and the scheme's default applies. With host "cam", port
    // 8080 gives "cam:8080" and port 0 gives just "cam".
    const std::string address = port == 0 ? Camera.CameraHost : Camera.CameraHost + ":" + IntToStr(port);
    std::string url = ReplaceAllNoCase(Template, "IPADDRESS", address);

    // This size stands for zk640_480 and for a value the switch does not list. The pointers refer
    // to string literals, so they stay valid after the switch.
    const char* width = "640";
    const char* height = "480";
    switch (Camera.VideoResolution) {
        // The default resolution asks for no size at all, so the whole query part goes, separator
        // included. These removals must run while the placeholders are still in the text, since
        // the patterns contain them. Each form of size used in the tables has its own line here; a
        // new row that writes the size in another way needs one too, or its placeholders stay in
        // the URL.
        case zkDefault:
            // MJPEG rows 8 and 12 have the size as their entire query, so the "?" goes with it:
            // "/nphMotionJpeg?[WIDTH]x[HEIGHT]" becomes "/nphMotionJpeg". This pattern suits only
            // templates where no parameter follows the size, because that parameter would lose its
            // "?".
            url = ReplaceAllNoCase(url, "?[WIDTH]x[HEIGHT]", "");
            // Used by MJPEG row 54, which for channel 1 ends up as "/GetData.cgi?CH=1&Codec=jpeg".
            url = ReplaceAllNoCase(url, "&Size=[WIDTH]x[HEIGHT]", "");
            // H264 row 43 separates the numbers with a percent-encoded multiplication sign instead
            // of the letter "x", so the plain pattern would not match it.
            url = ReplaceAllNoCase(url, "&resolution=[WIDTH]%C3%97[HEIGHT]", "");
            // The plain "&resolution=WxH" form is removed as well, so that no placeholder is
            // left in any row's URL.
            url = ReplaceAllNoCase(url, "&resolution=[WIDTH]x[HEIGHT]", "");
            break;
        case zk160_120:
            width = "160";
            height = "120";
            break;
        case zk320_240:
            width = "320";
            height = "240";
            break;
        case zk640_480: break;
        case zk1024_768:
            width = "1024";
            height = "768";
            break;
        case zk1280_720:
            width = "1280";
            height = "720";
            break;
        case zk1900_1280:
            width = "1900";
            height = "1280";
            break;
        // A value not listed above keeps 640 by 480, and since it is not zkDefault its
        // placeholders are still filled below.
        default: break;
    }
    // The two numbers are replaced separately, so whatever stands between them in the template is
    // kept. With zk320_240, "?[WIDTH]x[HEIGHT]" becomes "?320x240", and the encoded separator of
    // H264 row 43 survives in the same way.
    if (Camera.VideoResolution != zkDefault) {
        url = ReplaceAllNoCase(url, "[WIDTH]", width);
        url = ReplaceAllNoCase(url, "[HEIGHT]", height);
    }
    // The number goes in as plain decimal, without a range check or padding, in a path as well as
    // in a query: for channel 2, "/video[CHANNEL].mjpg" becomes "/video2.mjpg".
    url = ReplaceAllNoCase(url, "[CHANNEL]", IntToStr(Camera.CameraChannel));
    // A rate of zero or below is raised to 1, so a camera without a usable rate never asks for 0
    // frames per second.
    url = ReplaceAllNoCase(url, "[FPS]", IntToStr(Camera.FramePerSecInt < 1 ? 1 : Camera.FramePerSecInt));
    // Credentials go in last, so none of the earlier replacements can alter them. Only the
    // password step still scans the inserted user name, which is why both callers pass that name
    // encoded: its brackets, if it has them, are no longer literal and cannot form "[PASSWORD]".
    url = ReplaceAllNoCase(url, "[USERNAME]", UserName);
    url = ReplaceAllNoCase(url, "[PASSWORD]", Password);
    return url;
}

// Takes the place of the encoded password in PrepareShownURL. Its fixed length tells nothing about
// the real password's length, and it contains no placeholder text.
constexpr const char* kMaskedPassword = "***";

}  // namespace

// The result carries the real credentials and is meant for opening the stream; use PrepareShownURL
// for messages. Encoding is done here and not in Expand, so that the masked variant can share the
// expansion. With password "a&b", MJPEG row 35 ends in "&pwd=a%26b".
std::string PrepareURL(const TZkCamURLSettings& Camera, const std::string& Template) {
    // Encoded as one component each: a "&", "=", "?", "#", "/", "@", "%" or blank in a user
    // name or password stays inside its value and cannot add a parameter, cut the query or
    // move the host. The camera (and FFmpeg, for user information) decodes them.
    return Expand(Camera, Template, URLEncodeValue(Camera.UserName), URLEncodeValue(Camera.UserPassword));
}

// The real password is never passed to Expand, so it cannot reach the text through a placeholder.
// For user "bob", MJPEG row 35 expands to "user=bob&pwd=***". Masking runs on the finished URL
// because a template may also carry user information in front of the host, which the placeholder
// value alone would not cover. The result is for display and will not log in to a camera.
std::string PrepareShownURL(const TZkCamURLSettings& Camera, const std::string& Template) {
    return MaskURLCredentials(Expand(Camera, Template, URLEncodeValue(Camera.UserName), kMaskedPassword));
}

// Takes a snapshot of the camera: the strings are copied, so later changes to the camera do not
// reach the returned settings. The camera's URL supplies only host and port; its path is parsed
// and dropped, since the template brings its own.
TZkCamURLSettings ZkCamURLSettingsOf(TZkCamera& Camera) {
    TZkCamURLSettings s;
    std::string host, path;
    uint16_t port = 0;
    // User information is removed before parsing so that it does not get mixed into the host. The
    // credentials come from the camera's own properties further down.
    const std::string url = DeleteUserFromURL(Camera.URL());
    const bool isRtsp = LowerCase(url).rfind("rtsp://", 0) == 0;
    ParseURL2(url, host, path, port, isRtsp ? kDefaultRTSPPort : 80);
    s.CameraHost = host;
    s.CameraPort = isRtsp ? 0 : port;
    s.RTSPPort = isRtsp ? port : kDefaultRTSPPort;
    s.VideoResolution = Camera.VideoResolution();
    // Copied unchecked; the lower limit of 1 is applied in Expand.
    s.FramePerSecInt = Camera.GetFramePerSecInt();
    s.UserName = Camera.UserName();
    s.UserPassword = Camera.UserPassword();
    // CameraChannel is not set here and keeps its initial 1.
    return s;
}

// Reads the camera anew on each call, so a changed user, resolution or URL shows in the next
// result. For a channel other than 1, call ZkCamURLSettingsOf, set CameraChannel and use the
// overload that takes settings; do the same to get the masked form from PrepareShownURL.
std::string PrepareURL(TZkCamera& Camera, const std::string& Template) {
    return PrepareURL(ZkCamURLSettingsOf(Camera), Template);
}

}  // namespace orbusta
