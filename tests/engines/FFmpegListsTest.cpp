// The capability lists against what this machine's ffmpeg program says of the same libraries:
// codecs by type with their long names (-codecs), one entry per decoder or encoder (-decoders,
// -encoders and the codec table's per-name lists), the output formats (-muxers), the input
// devices (-devices), and an audio encoder's sample formats and rates (-h encoder=NAME).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "engines/MZkFFmpeg.h"
#include "engines/MZkFFmpegApi.h"
#include "engines/MZkFFmpegFuncs.h"
#include "engines/MZkFFmpegLists.h"
#include "foundation/base/MZkFormatInfo.h"
#include "support/CommandOutput.h"

using namespace orbusta;

namespace {

// A final newline adds no empty last line, and empty text gives an empty vector. A command that
// printed nothing therefore ends up as an empty table, which the tests check for before comparing.
std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> lines;
    std::istringstream in(Text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Trim(const std::string& S) {
    // Only spaces are trimmed. For "  ab " b is 2 and e is 3, so two characters are kept; a blank
    // or empty line has no first character and gives an empty string.
    size_t b = S.find_first_not_of(' '), e = S.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : S.substr(b, e - b + 1);
}

std::vector<std::string> Words(const std::string& S) {
    std::vector<std::string> words;
    std::istringstream in(S);
    // Extraction skips runs of whitespace, so "a b " gives two words and no empty third one. The
    // codec counts rely on this.
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// One row of ffmpeg's listings: flags, name, the rest (the long name).
struct TRow {
    std::string Flags, Name, Rest;
};

// The rows after the "---" line of `ffmpeg -hide_banner <Option>`.
std::vector<TRow> Rows(const std::string& Option) {
    std::vector<TRow> rows;
    bool body = false;
    for (const std::string& line : Lines(test::CommandOutput("ffmpeg -hide_banner " + Option + " 2>/dev/null"))) {
        if (!body) {
            // The legend above the rule also has flags and text and would parse as rows, so
            // everything up to and including the dashed line is dropped. A prefix test accepts a
            // rule of any length from two dashes on.
            body = Trim(line).rfind("--", 0) == 0;
            continue;
        }
        // " FLAGS name   long name": the flags start in column 1.
        if (line.size() < 3) continue;
        // The search starts at 1 to pass the leading blank. In " DEV.L. h264   H.264" flagsEnd is
        // 7, nameStart 8 and nameEnd 12, which gives the flags "DEV.L.", the name "h264" and the
        // rest "H.264".
        size_t flagsEnd = line.find(' ', 1);
        // If no blank was found, flagsEnd is npos and this search gives npos as well, so both can
        // be tested together afterwards.
        size_t nameStart = line.find_first_not_of(' ', flagsEnd);
        if (flagsEnd == std::string::npos || nameStart == std::string::npos) continue;
        size_t nameEnd = line.find(' ', nameStart);
        TRow r;
        r.Flags = line.substr(1, flagsEnd - 1);
        r.Name = line.substr(nameStart, nameEnd == std::string::npos ? std::string::npos : nameEnd - nameStart);
        // A row may end with its name. substr(npos) would throw, so such a row gets an empty Rest.
        r.Rest = nameEnd == std::string::npos ? std::string() : Trim(line.substr(nameEnd));
        rows.push_back(r);
    }
    return rows;
}

// -devices and -muxers keep two flag columns ("DE", "D ", " E"): their rows are read by column.
std::vector<TRow> FormatRows(const std::string& Option) {
    std::vector<TRow> rows;
    bool body = false;
    for (const std::string& line : Lines(test::CommandOutput("ffmpeg -hide_banner " + Option + " 2>/dev/null"))) {
        if (!body) {
            // The rule must be exactly two dashes here, one for each flag column.
            body = Trim(line) == "--";
            continue;
        }
        // Five characters are the least that hold the blank, two flags, a blank and the first
        // letter of a name, so the fixed positions below exist.
        if (line.size() < 5) continue;
        TRow r;
        // Always two characters, so callers can index both. Splitting at blanks as Rows does would
        // fail on "  E mp4": the flags would come out empty and "E" would be taken for the name.
        r.Flags = line.substr(1, 2);
        size_t nameEnd = line.find(' ', 4);
        r.Name = line.substr(4, nameEnd == std::string::npos ? std::string::npos : nameEnd - 4);
        r.Rest = nameEnd == std::string::npos ? std::string() : Trim(line.substr(nameEnd));
        rows.push_back(r);
    }
    return rows;
}

// A plain vector can be compared in one step, and gtest prints both sides in full when they
// differ.
std::vector<std::string> Items(const TStringList& List) {
    std::vector<std::string> items;
    for (int i = 0; i < List.Count(); ++i) items.push_back(List.Strings(i));
    return items;
}

// The codec table of -codecs for one type and direction: descriptor name -> (long name, how
// many codecs of that direction share it).
struct TCodecEntry {
    std::string LongName;
    int Count = 0;
};
std::map<std::string, TCodecEntry> CodecTable(char Type, bool Encoders) {
    std::map<std::string, TCodecEntry> table;
    for (const TRow& r : Rows("-codecs")) {
        // In -codecs column 0 is decoding, column 1 encoding and column 2 the type, with a dot for
        // a missing ability. "D.V.L." is thus a video row that counts for decoders and is passed
        // over for encoders.
        if (r.Flags.size() < 3 || r.Flags[2] != Type || r.Flags[Encoders ? 1 : 0] == '.') continue;
        TCodecEntry e;
        e.LongName = r.Rest;
        // Without a list in parentheses the row stands for a single codec that has the name of the
        // row itself.
        e.Count = 1;
        // "long name (decoders: a b ) (encoders: c d )": the codecs of a name whose own names
        // differ from it.
        const std::string tag = Encoders ? " (encoders: " : " (decoders: ";
        // Either list may be missing, so the long name ends at whichever tag comes first. The
        // whole tag is searched for because a long name can have parentheses of its own.
        size_t cut = e.LongName.find(" (decoders: ");
        size_t enc = e.LongName.find(" (encoders: ");
        if (enc != std::string::npos && (cut == std::string::npos || enc < cut)) cut = enc;
        size_t own = r.Rest.find(tag);
        if (own != std::string::npos) {
            // The length leaves out the tag: in " (encoders: a b )" the tag takes 12 characters
            // and the closing parenthesis is at 16, so the 4 characters "a b " remain and count as
            // 2.
            size_t close = r.Rest.find(')', own);
            e.Count = static_cast<int>(Words(r.Rest.substr(own + tag.size(), close - own - tag.size())).size());
        }
        if (cut != std::string::npos) e.LongName = e.LongName.substr(0, cut);
        table[r.Name] = e;
    }
    return table;
}

// The value list after "Supported <What>:" in `ffmpeg -h encoder=NAME`; Found false without one.
std::vector<std::string> EncoderHelp(const std::string& Encoder, const std::string& What, bool& Found) {
    Found = false;
    for (const std::string& line :
         Lines(test::CommandOutput("ffmpeg -hide_banner -h encoder=" + Encoder + " 2>/dev/null"))) {
        std::string t = Trim(line);
        const std::string head = "Supported " + What + ":";
        if (t.rfind(head, 0) == 0) {
            // Found tells an encoder that prints no such list from one whose list is empty, which
            // the returned vector alone cannot show. The format test reads a missing list as
            // "every format".
            Found = true;
            return Words(t.substr(head.size()));
        }
    }
    return {};
}

class FFmpegLists : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(IsSupportedFFmpeg()) << libFFMPEG_dynamic_dll_error; }
};

}  // namespace

TEST_F(FFmpegLists, DecodersAndEncodersAgreeWithTheCodecTables) {
    struct TCase {
        const char* Name;
        // The four walks share this signature, so one loop body checks them all. The second list
        // may be null.
        bool (*List)(TStringList&, TStringList*);
        char Type;
        bool Encoders;
        const char* RowsOption;
    };
    const TCase cases[] = {{"video decoders", GetListOfVideoDecoders, 'V', false, "-decoders"},
                           {"audio decoders", GetListOfAudioDecoders, 'A', false, "-decoders"},
                           {"video encoders", GetListOfVideoEncoders, 'V', true, "-encoders"},
                           {"audio encoders", GetListOfAudioEncoders, 'A', true, "-encoders"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TStringList names, descriptions;
        // If the walk did not clear the list first, this entry would fail the lookup in the table
        // below.
        names.Add("stale");
        ASSERT_TRUE(c.List(names, &descriptions));
        ASSERT_EQ(names.Count(), descriptions.Count());
        std::map<std::string, TCodecEntry> table = CodecTable(c.Type, c.Encoders);
        ASSERT_GT(table.size(), 10u) << "ffmpeg -codecs gave no table";
        // The distinct names are the table's, each with its long name.
        std::map<std::string, int> counts;
        for (int i = 0; i < names.Count(); ++i) {
            // Names may repeat, because each codec adds the name of its descriptor: two encoders
            // of one format give the same name twice, and the table's Count for it is 2.
            ++counts[names.Strings(i)];
            auto it = table.find(names.Strings(i));
            // This has to be a fatal check, since the next line dereferences the iterator.
            ASSERT_NE(it, table.end()) << names.Strings(i) << " is not in ffmpeg -codecs";
            EXPECT_EQ(descriptions.Strings(i), it->second.LongName) << names.Strings(i);
        }
        // Every name of ours was found in the table, so equal sizes mean equal sets. The
        // comparison must come before the loop below, where counts[name] inserts a zero for a name
        // that is missing.
        EXPECT_EQ(counts.size(), table.size());
        // One entry per codec: as many as the table lists for the name, and as many rows of the
        // type as -decoders / -encoders print.
        for (const auto& [name, entry] : table) EXPECT_EQ(counts[name], entry.Count) << name;
        int rows = 0;
        // In -decoders and -encoders the type is in the first flag column, not in the third as in
        // -codecs.
        for (const TRow& r : Rows(c.RowsOption))
            if (!r.Flags.empty() && r.Flags[0] == c.Type) ++rows;
        EXPECT_EQ(names.Count(), rows);
        // Without a descriptions list the names alone.
        TStringList only;
        ASSERT_TRUE(c.List(only, nullptr));
        EXPECT_EQ(Items(only), Items(names));
    }
}

TEST_F(FFmpegLists, InputDevicesAreTheDemuxingDevices) {
    TStringList videoNames, videoLong, audioNames, audioLong;
    ASSERT_TRUE(GetListOfVideoInputFormats(&videoNames, &videoLong));
    ASSERT_TRUE(GetListOfAudioInputFormats(&audioNames, &audioLong));
    ASSERT_EQ(videoNames.Count(), videoLong.Count());
    ASSERT_EQ(audioNames.Count(), audioLong.Count());
    // Video and audio devices go into one map because ffmpeg prints them in one list. A device
    // that is in both lists becomes a single key.
    std::map<std::string, std::string> ours;
    for (int i = 0; i < videoNames.Count(); ++i) ours[videoNames.Strings(i)] = videoLong.Strings(i);
    for (int i = 0; i < audioNames.Count(); ++i) ours[audioNames.Strings(i)] = audioLong.Strings(i);
    std::map<std::string, TRow> demuxing;
    for (const TRow& r : FormatRows("-devices"))
        if (r.Flags[0] == 'D') demuxing[r.Name] = r;
    ASSERT_FALSE(demuxing.empty()) << "ffmpeg -devices gave no input device";
    std::set<std::string> ourNames, theirNames;
    for (const auto& [name, _] : ours) ourNames.insert(name);
    for (const auto& [name, _] : demuxing) theirNames.insert(name);
    // Comparing the sets catches both a device we miss and one we should not list.
    EXPECT_EQ(ourNames, theirNames);
    // -devices shows the output's long name for a device that is both; input-only ones agree.
    for (const auto& [name, row] : demuxing) {
        // The count test keeps ours[name] from inserting an empty entry; a missing name has
        // already been reported by the set comparison.
        if (row.Flags[1] == 'E' || !ours.count(name)) continue;
        EXPECT_EQ(ours[name], row.Rest) << name;
    }
    EXPECT_TRUE(ourNames.count("lavfi")) << "the filter-graph input is a device of both kinds";
    // Only the lists given are filled.
    TStringList namesOnly;
    ASSERT_TRUE(GetListOfVideoInputFormats(&namesOnly, nullptr));
    EXPECT_EQ(Items(namesOnly), Items(videoNames));
}

TEST_F(FFmpegLists, FileFormatsAreTheKnownContainersFFmpegWrites) {
    std::set<std::string> muxers;
    for (const TRow& r : FormatRows("-muxers")) {
        // One row can name several muxers separated by commas, so "a,b" has to count as two.
        std::istringstream names(r.Name);
        for (std::string n; std::getline(names, n, ',');) muxers.insert(n);
    }
    ASSERT_TRUE(muxers.count("mp4")) << "ffmpeg -muxers gave no list";
    // The shown name is paired with the muxer's short name. MKV is the one pair where the two
    // differ by more than case. The order here is also the order expected of the list.
    const std::pair<const char*, const char*> known[] = {{"MP4", "mp4"}, {"AVI", "avi"}, {"MPEG", "mpeg"},
                                                         {"3GP", "3gp"}, {"FLV", "flv"}, {"MKV", "matroska"},
                                                         {"MOV", "mov"}, {"RM", "rm"},   {"MJPEG", "mjpeg"}};
    std::vector<std::string> expected;
    for (const auto& [shown, muxer] : known)
        if (muxers.count(muxer)) expected.push_back(shown);
    TStringList list;
    list.Add("stale");
    GetListOfAvailableFFmpegFileFormats(list);
    EXPECT_EQ(Items(list), expected);
    EXPECT_NE(list.IndexOf("MKV"), -1) << "Matroska is found by its short name";
}

TEST_F(FFmpegLists, CodecKindsAreThoseWithAnEncoder) {
    // The codec table's name for each kind (WAV by its 8-bit form).
    std::map<std::string, TCodecEntry> video = CodecTable('V', true), audio = CodecTable('A', true);
    // The order of this table is the order expected of the list, since the comparison is by
    // position. Kinds without an encoder leave no gap.
    const std::pair<TZkVideoCodec, const char*> videoKinds[] = {
        {zkvcMPEG1, "mpeg1video"}, {zkvcMPEG2, "mpeg2video"}, {zkvcMPEG4, "mpeg4"}, {zkvcH263P, "h263p"},
        {zkvcH264, "h264"},        {zkvcMJPEG, "mjpeg"},      {zkvcWMV1, "wmv1"},   {zkvcWMV2, "wmv2"},
        {zkvcFLV1, "flv1"},        {zkvcRV1, "rv10"},         {zkvcRV2, "rv20"},    {zkvcHEVC, "hevc"}};
    for (bool withExts : {false, true}) {
        std::vector<std::string> expected{"(none)"};
        // Runs parallel to expected: the first item carries 0, and each later one the enum value
        // of its kind.
        std::vector<intptr_t> objects{0};
        for (const auto& [kind, name] : videoKinds)
            if (video.count(name)) {
                expected.push_back(GetVideoCodecName(kind) +
                                   (withExts ? " [" + GetVideoCodecFileExts(kind) + "]" : std::string()));
                objects.push_back(kind);
            }
        TStringList list;
        GetListOfAvailableFFmpegVideoCodecs(list, "(none)", withExts);
        EXPECT_EQ(Items(list), expected);
        // Bounded by both sizes, because the comparison above does not stop the test and the
        // lengths may differ at this point.
        for (int i = 0; i < list.Count() && i < static_cast<int>(objects.size()); ++i)
            EXPECT_EQ(list.Objects(i), objects[static_cast<size_t>(i)]) << list.Strings(i);
    }
    EXPECT_TRUE(video.count("h264")) << "this machine encodes H.264";

    const std::pair<TZkAudioCodec, const char*> audioKinds[] = {
        {zkacWAV, "pcm_u8"},    {zkacMP2, "mp2"},         {zkacMP3, "mp3"},    {zkacAC3, "ac3"},
        {zkacVorbis, "vorbis"}, {zkacFLAC, "flac"},       {zkacOpus, "opus"},  {zkacWMAv1, "wmav1"},
        {zkacWMAv2, "wmav2"},   {zkacAAC, "aac"},         {zkacRA1, "ra_144"}, {zkacG723_1, "g723_1"},
        {zkacSpeex, "speex"},   {zkacWavPack, "wavpack"}, {zkacALAC, "alac"},  {zkacAMR, "amr_nb"}};
    std::vector<std::string> expected;
    std::vector<intptr_t> objects;
    for (const auto& [kind, name] : audioKinds)
        if (audio.count(name)) {
            expected.push_back(GetAudioCodecName(kind));
            objects.push_back(kind);
        }
    TStringList list;
    GetListOfAvailableFFmpegAudioCodecs(list, "");
    EXPECT_EQ(Items(list), expected) << "no first item when it is empty";
    for (int i = 0; i < list.Count() && i < static_cast<int>(objects.size()); ++i)
        EXPECT_EQ(list.Objects(i), objects[static_cast<size_t>(i)]) << list.Strings(i);
    EXPECT_EQ(list.IndexOf(GetAudioCodecName(zkacAMR)), -1) << "this machine has no AMR-NB encoder";
}

TEST_F(FFmpegLists, SampleFormatsAndRatesAreTheEncodersOwn) {
    // FFmpeg's sample format names of each member, packed and planar.
    const std::pair<TZkSampleFormat, std::pair<const char*, const char*>> formats[] = {{zksf8, {"u8", "u8p"}},
                                                                                       {zksf16, {"s16", "s16p"}},
                                                                                       {zksf32, {"s32", "s32p"}},
                                                                                       {zksfFloat, {"flt", "fltp"}},
                                                                                       {zksfDouble, {"dbl", "dblp"}}};
    int checked = 0;
    for (TZkAudioCodec codec : {zkacMP2, zkacMP3, zkacAC3, zkacVorbis, zkacFLAC, zkacOpus, zkacWMAv2, zkacAAC,
                                zkacG723_1, zkacSpeex, zkacALAC}) {
        const AVCodec* encoder = ZKFF(avcodec_find_encoder)(
            static_cast<AVCodecID>(GetFFmpegAudioCodecID(codec, zksf8)));
        // An encoder this FFmpeg was built without is skipped. The count at the end demands 8 of
        // the 11 codecs, so the test cannot pass by skipping nearly all of them.
        if (!encoder) continue;
        SCOPED_TRACE(encoder->name);
        ++checked;
        bool found = false;
        std::vector<std::string> helpFormats = EncoderHelp(encoder->name, "sample formats", found);
        std::vector<std::string> expected;
        for (const auto& [member, names] : formats) {
            bool takes = !found;  // no list: every format
            for (const std::string& f : helpFormats) takes = takes || f == names.first || f == names.second;
            // Members are added in the order of the formats table, whatever order the encoder
            // lists them in.
            if (takes) expected.push_back(GetSampleFormatName(member));
        }
        TStringList list;
        GetListOfAvailableSampleFormats(codec, list);
        EXPECT_EQ(Items(list), expected);
        for (int i = 0; i < list.Count(); ++i)
            EXPECT_EQ(GetSampleFormatName(static_cast<TZkSampleFormat>(list.Objects(i))), list.Strings(i));

        // A missing list is treated differently here: no rates are expected, whereas for sample
        // formats it means all of them.
        std::vector<std::string> rates = EncoderHelp(encoder->name, "sample rates", found);
        TStringList rateList;
        GetListOfAvailableSampleRates(codec, zksf16, rateList);
        EXPECT_EQ(Items(rateList), rates) << "the encoder's rates in its order; none without a list";
        // The object of each item is the rate as a number, so a caller need not parse the text.
        for (int i = 0; i < rateList.Count(); ++i) EXPECT_EQ(std::to_string(rateList.Objects(i)), rateList.Strings(i));
    }
    EXPECT_GE(checked, 8);

    // WAV: the PCM encoders of 8, 16 and 32 bits.
    TStringList wav;
    // WAV is tested apart from the loop because it has no single encoder: each sample size has its
    // own PCM codec. Float and double are not offered.
    GetListOfAvailableSampleFormats(zkacWAV, wav);
    EXPECT_EQ(Items(wav), (std::vector<std::string>{"8 bits", "16 bits", "32 bits"}));
    EXPECT_EQ(wav.Objects(2), zksf32);
    // AMR runs at 8000 Hz alone, whatever FFmpeg has.
    TStringList amr;
    amr.Add("stale");
    GetListOfAvailableSampleRates(zkacAMR, zksf16, amr);
    // Fatal, because the next line reads item 0.
    ASSERT_EQ(Items(amr), std::vector<std::string>{"8000"});
    EXPECT_EQ(amr.Objects(0), 8000);
}
