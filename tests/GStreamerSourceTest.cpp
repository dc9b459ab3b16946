// The tool reading a TCP GStreamer stream: a gst-launch-1.0 server on the loopback streams rendered
// frames, the tool opens it with its own pipeline text for each codec, and the operator takes
// pictures of the target in the streamed frames.
#include "ChildProcess.h"
#include "SampleFrames.h"
#include "ToolOperator.h"
#include "XvfbDisplay.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ChildProcess;
using namespace testsupport::tool_lines;

constexpr int FRAMES = 8;
constexpr auto SERVER_LIMIT = 10s;

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The port the server's sink reports once it listens: asked for port 0, it takes a free one itself,
// so no other program can take it between our choosing and its binding. -1 when it says nothing
// within the limit.
int portTakenBy(ChildProcess& server, std::chrono::milliseconds limit) {
    const std::string announcement = "current-port = ";
    auto reportedPort = [&](std::string const& output) {
        const size_t at = output.find(announcement);
        if (at == std::string::npos) return -1;
        const size_t end = output.find('\n', at);
        if (end == std::string::npos) return -1;
        return std::stoi(output.substr(at + announcement.size(), end - at - announcement.size()));
    };
    if (!server.waitForOutput([&](std::string const& output) { return reportedPort(output) >= 0; }, limit)) return -1;
    return reportedPort(server.standardOutput());
}

bool accepts(int port) {
    int const client = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    bool const connected = connect(client, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
    close(client);
    return connected;
}

bool acceptsWithin(int port, ChildProcess& server, std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && server.running()) {
        if (accepts(port)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

struct CodecCase {
    char const* name;
    std::vector<std::string> encoding;  // the server's elements between the raw frames and the sink
    std::vector<std::string> toolOptions;
};

class GStreamerSource : public ::testing::TestWithParam<CodecCase> {
protected:
    static void SetUpTestSuite() {
        directory = fs::temp_directory_path() / ("GStreamerSourceTest-" + std::to_string(getpid()));
        fs::create_directories(directory);
        for (int i = 0; i < FRAMES; ++i) {
            cv::imwrite((directory / (std::to_string(i) + ".jpg")).string(), testsupport::webcamFrame(i));
        }
    }
    static void TearDownTestSuite() { fs::remove_all(directory); }

    void SetUp() override {
        try {
            static testsupport::XvfbDisplay display;  // highgui keeps its first display: one for the program
        } catch (std::exception const& e) {
            GTEST_FAIL() << e.what();
        }
    }

    // The frames in a loop at 15 a second, paced before encoding, to one TCP client or more, on a
    // port of the server's choice; -v makes it print that port.
    static std::unique_ptr<ChildProcess> startServer(std::vector<std::string> const& encoding) {
        std::vector<std::string> argv = {"gst-launch-1.0",
                                         "-v",
                                         "multifilesrc",
                                         "location=" + (directory / "%d.jpg").string(),
                                         "loop=true",
                                         "caps=image/jpeg,framerate=15/1",
                                         "!",
                                         "jpegdec",
                                         "!",
                                         "videoconvert",
                                         "!",
                                         "identity",
                                         "sync=true",
                                         "!"};
        argv.insert(argv.end(), encoding.begin(), encoding.end());
        for (std::string const& word : {std::string("!"), std::string("tcpserversink"), std::string("host=127.0.0.1"),
                                        std::string("port=0"), std::string("sync=false")}) {
            argv.push_back(word);
        }
        return std::make_unique<ChildProcess>(argv);
    }

    static fs::path directory;
};

fs::path GStreamerSource::directory;

TEST_P(GStreamerSource, PicturesOfTheStreamedTargetThenQuit) {
    CodecCase const& c = GetParam();
    const std::unique_ptr<ChildProcess> server = startServer(c.encoding);
    int const port = portTakenBy(*server, SERVER_LIMIT);
    ASSERT_GT(port, 0) << server->standardError();
    ASSERT_TRUE(acceptsWithin(port, *server, SERVER_LIMIT)) << server->standardError();

    std::vector<std::string> args = {LENSQUIRE_BINARY, "--gstreamer", "127.0.0.1", "--port", std::to_string(port)};
    args.insert(args.end(), c.toolOptions.begin(), c.toolOptions.end());
    ChildProcess tool(args);
    testsupport::Operator user(tool);

    EXPECT_EQ(user.takePictures("Frame", 3), 3);
    EXPECT_EQ(user.quit("Frame", 0), 1);
    EXPECT_EQ(tool.standardOutput().substr(tool.standardOutput().find(ADDED + "3\n")), ADDED + "3\nBye.\n");
    EXPECT_TRUE(server->running()) << server->standardError();
}

INSTANTIATE_TEST_SUITE_P(Tool, GStreamerSource,
                         ::testing::Values(CodecCase{"Mjpeg", {"jpegenc", "!", "multipartmux"}, {"--codec", "mjpeg"}},
                                           // The default codec: no '--codec'.
                                           CodecCase{"DefaultH264",
                                                     {"x264enc", "tune=zerolatency", "key-int-max=15", "!",
                                                      "rtph264pay", "config-interval=1", "!", "gdppay"},
                                                     {}}),
                         [](const ::testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

// A server that takes the connection but never sends: the open never ends, the tool says so and
// shows a window in which q quits.
class SilentServer : public GStreamerSource {};

TEST_F(SilentServer, OpenThatNeverEndsCanBeQuit) {
    int const server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(listen(server, 4), 0);  // the system completes the connection; nothing is ever sent
    int const port = ntohs(address.sin_port);

    ChildProcess tool({LENSQUIRE_BINARY, "--gstreamer", "127.0.0.1", "--port", std::to_string(port)});
    testsupport::Operator user(tool);
    user.press("Frame", "q");
    EXPECT_EQ(tool.waitForExit(testsupport::STEP_LIMIT), 1);
    EXPECT_EQ(tool.standardOutput(), "Bye.\n");
    EXPECT_NE(tool.standardError().find("WARNING: The source has not opened yet; still waiting. Press q in the "
                                        "\"Frame\" window to quit.\n"),
              std::string::npos)
        << tool.standardError();
    close(server);
}

}  // namespace
