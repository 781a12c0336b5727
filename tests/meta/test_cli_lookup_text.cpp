// Hostile texts of a user's metadata file through `tonvale-cli lookup` and `rip`, on a disc
// image the test writes: no printed line is cut short or split, none carries an escape
// sequence; the playlist gains no entry, the log no line, the file names no hidden
// character; a track beyond the disc is left out with a note and the tags count the disc's
// tracks. And `lookup` on a disc without names prints no empty " - " rows.
#include "ChildProcess.h"
#include "FakeServer.h"

#include "DiscImage.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <taglib/flacfile.h>
#include <taglib/xiphcomment.h>

#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Splits on '\n' only. A final newline adds no empty entry, and a '\r' before it stays in the
// line, which is why the rip test strips it. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// No escape, bell or NUL in text.
void ExpectNoControls(const std::string& text, const std::string& where) {
    // These are ESC, BEL, NUL and the two UTF-8 bytes of U+0085. NUL needs std::string(1, '\0')
    // because a "\0" literal would make an empty string. Each one must occur zero times.
    for (const std::string& control :
         {std::string("\x1b"), std::string("\x07"), std::string(1, '\0'), std::string("\xc2\x85")})
        EXPECT_EQ(childprocess::Count(text, control), 0u) << where << ":\n" << text;
}

class LookupTextCli : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so the pattern must be a writable array and not
        // a literal. Folder then takes the created name.
        char pattern[] = "/tmp/tonvale-lookup-text-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        Folder = pattern;
        fs::create_directories(Folder / "config");
        discimage::Disc disc; // three tracks, no CD-Text
        disc.tracks = {discimage::ToneTrack(1.0, 440, 0.3, ""),
                       discimage::ToneTrack(1.0, 660, 0.3, ""),
                       discimage::ToneTrack(1.0, 880, 0.3, "")};
        // The cue path becomes launch.drives for every run, so both commands read this disc.
        Cue = discimage::WriteCueBin(disc, Folder.string(), "plain").cuePath;
        // The user's file: every text hostile, a fourth track the disc does not have.
        const QJsonObject file{
            {"album", QStringLiteral("\u001b]0;owned\u0007Al\u0000bum")},
            {"artist", QStringLiteral("Band\u0085X")},
            {"catalogNumber", "CAT 1"},
            {"tracks", QJsonArray{QJsonObject{{"title", "One\n#EXTINF:1,x\n/etc/passwd"}},
                                  QJsonObject{{"title", "Two\r\nSHA-256: forged"}},
                                  QJsonObject{{"title", QStringLiteral("Thr\u202Eee\u200B")}},
                                  QJsonObject{{"number", 4}, {"title", "Four"}}}}};
        // The JSON is written beside the image. Both tests pass it through --metadata.
        Metadata = (Folder / "disc.json").string();
        childprocess::WriteFile(Metadata, QJsonDocument(file).toJson().toStdString());
    }
    void TearDown() override { fs::remove_all(Folder); }

    // The binary comes first in the argument list. Cache and config point inside the temporary
    // folder. Every service URL points at a loopback address, except the CTDB, which goes to
    // NoCtdb.
    childprocess::TOutcome Run(std::vector<std::string> args) {
        childprocess::TLaunch launch;
        launch.args = {TONVALE_CLI_PATH};
        launch.args.insert(launch.args.end(), args.begin(), args.end());
        launch.drives = Cue;
        launch.env = {"XDG_CACHE_HOME=" + (Folder / "cache").string(),
                      "XDG_CONFIG_HOME=" + (Folder / "config").string(),
                      "TONVALE_MUSICBRAINZ_URL=http://127.0.0.1:1",
                      "TONVALE_GNUDB_URL=http://127.0.0.1:1",
                      "TONVALE_COVERART_URL=http://127.0.0.1:1",
                      "TONVALE_ACCURATERIP_URL=http://127.0.0.1:1",
                      "TONVALE_CTDB_URL=" + NoCtdb.Base().toStdString()};
        return childprocess::Run(launch);
    }

    fs::path Folder;
    std::string Cue, Metadata;
    // Every path gets 404 Not Found, so the CTDB knows no disc.
    fakeserver::TServer NoCtdb{[](const QString&) {
        return fakeserver::TReply{404, "Not Found", {}, false};
    }};
};

// The first run passes no metadata file. With no CD-Text, the "CD-Text" section must read "none"
// and be followed directly by "Candidates".
TEST_F(LookupTextCli, LookupPrintsWholeSafeLinesAndNoEmptyRows) {
    const childprocess::TOutcome bare = Run({"lookup", "--offline"});
    ASSERT_EQ(bare.Status(), 0) << bare.err;
    const std::string noText = "CD-Text\n  none\nCandidates\n";
    EXPECT_NE(bare.out.find(noText), std::string::npos) << bare.out;
    for (const std::string& line : Lines(bare.out)) {
        // No " - " with nothing on one side: "   - ", "   1.  - ", "   1.  - Track1".
        const std::string text = line.substr(std::min(line.size(), line.find_first_not_of(' ')));
        // A dash counts as dangling when it opens the text, ends the line, or follows a track
        // number as in "1.  - ".
        EXPECT_FALSE(text == "-" || text.rfind("- ", 0) == 0 || line.ends_with(" -") ||
                     line.ends_with(" - ") || line.find(".  - ") != std::string::npos)
            << line;
    }

    // Expected output: ESC, BEL and NUL are dropped, U+0085 becomes a space ("Band X"), and each
    // newline in a title becomes a space, so every title stays on one line.
    const childprocess::TOutcome run = Run({"lookup", "--offline", "--metadata", Metadata});
    ASSERT_EQ(run.Status(), 0) << run.err;
    ExpectNoControls(run.out, "stdout");
    ExpectNoControls(run.err, "stderr");
    for (const char* expected :
         {"Metadata (names from file)\n  Band X - ]0;ownedAlbum\n  label: CAT 1\n",
          "   1. One #EXTINF:1,x /etc/passwd\n   2. Two SHA-256: forged\n"})
        EXPECT_NE(run.out.find(expected), std::string::npos) << run.out;
    // The fourth entry of the file goes to stderr as a note, naming the disc's 3 audio tracks.
    EXPECT_NE(run.err.find("tonvale-cli: metadata file: track 4 is not on the disc, which has 3 "
                           "audio tracks; left out\n"),
              std::string::npos)
        << run.err;
}

TEST_F(LookupTextCli, RipNamesTagsAndListsTheTracksSafely) {
    const fs::path out = Folder / "out";
    const childprocess::TOutcome run =
        Run({"rip", "--offline", "--format", "flac", "--metadata", Metadata, out.string()});
    ASSERT_EQ(run.Status(), 0) << run.err;
    ExpectNoControls(run.out, "stdout");
    ExpectNoControls(run.err, "stderr");
    const std::string base = "Band X - ]0;ownedAlbum";
    const fs::path album = out / base;
    // In file names, ':' and '/' become '_', newlines become spaces, and the third title loses
    // U+202E and U+200B to give "Three".
    for (const char* name : {"01 - One #EXTINF_1,x _etc_passwd.flac",
                             "02 - Two SHA-256_ forged.flac", "03 - Three.flac"}) {
        ASSERT_TRUE(fs::exists(album / name)) << name << "\n" << run.err;
        TagLib::FLAC::File flac((album / name).c_str());
        ASSERT_TRUE(flac.isValid() && flac.xiphComment()) << name;
        // TRACKTOTAL must be 3, the disc's count, even though the file lists four tracks.
        // to8Bit(true) returns UTF-8.
        EXPECT_EQ(flac.xiphComment()->fieldListMap()["TRACKTOTAL"].front().to8Bit(true), "3");
    }
    // The playlist and cue sheet take their names from the album folder's name.
    const std::string playlist = childprocess::ReadFile(album / (base + ".m3u"));
    const std::string cue = childprocess::ReadFile(album / (base + ".cue"));
    const std::string log = childprocess::ReadFile(album / "rip.log");
    for (const auto& [text, where] :
         {std::pair{&playlist, "playlist"}, std::pair{&cue, "cue"}, std::pair{&log, "log"}}) {
        ExpectNoControls(*text, where);
        for (std::string line : Lines(*text)) {
            // The '\r' is stripped so CRLF lines compare the same as LF lines.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // A line that begins with the injected text would mean a title's newline split a line
            // in two.
            EXPECT_NE(line.rfind("/etc/passwd", 0), 0u) << where << ": " << line;
            EXPECT_NE(line.rfind("SHA-256: forged", 0), 0u) << where << ": " << line;
            // Each non-'#' playlist line must name a file that exists in the album folder, so a
            // forged path line fails here.
            if (where == std::string("playlist") && !line.empty() && line[0] != '#') {
                EXPECT_TRUE(fs::exists(album / line)) << line;
            }
        }
    }
    // rip reports the track beyond the disc just as lookup does.
    EXPECT_NE(run.err.find("metadata file: track 4 is not on the disc"), std::string::npos)
        << run.err;
}

} // namespace

int main(int argc, char** argv) {
    // The Qt application object exists for the whole run of the tests.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
