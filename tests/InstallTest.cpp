// The installed tree and the Debian package, used the way a C++ programmer and a Debian user would:
// `cmake --install` into a scratch prefix, the example consumer built against it with find_package
// and with pkg-config and run on rendered pictures and a rendered video, the package built with
// CPack and read back with dpkg-deb (never installed on this machine).
#include "ChildProcess.h"
#include "JSON.h"
#include "PoseModelFiles.h"
#include "RenderedVideo.h"
#include "SampleFrames.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ProgramRun;
using testsupport::ScratchDirectory;

const std::string BUILD_DIR = LENSQUIRE_BUILD_DIR;
const std::string SOURCE_DIR = LENSQUIRE_SOURCE_DIR;
const std::string CMAKE = LENSQUIRE_CMAKE_COMMAND;
const std::string CPACK = LENSQUIRE_CPACK_COMMAND;
const std::string CXX = LENSQUIRE_CXX_COMPILER;
bool const SANITIZED = std::string(LENSQUIRE_SANITIZE) != "";
constexpr auto STEP_LIMIT = 300s;  // one install, configure, build or package step

constexpr double TRUE_FOCAL_LENGTH = 600;  // of the rendered webcam
constexpr size_t VIEWS = 8;

ProgramRun run(std::vector<std::string> const& argv, std::string const& workingDirectory = "") {
    return testsupport::runProgram(argv, STEP_LIMIT, workingDirectory);
}

std::string describe(ProgramRun const& run) { return run.output + run.errors; }

// Every file and symbolic link under root, by path relative to it, with the link's target ("" for a file).
std::map<std::string, std::string> filesUnder(fs::path const& root) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink()) {
            files[it->path().lexically_relative(root).string()] = fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            files[it->path().lexically_relative(root).string()] = "";
        }
    }
    return files;
}

// The value after "name: " on a line of the consumer's output; -1 when there is none.
double printedValue(std::string const& output, std::string const& name) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + ": ", 0) == 0) return std::stod(line.substr(name.size() + 2));
    }
    return -1;
}

void expectCalibratedWebcam(ProgramRun const& calibration) {
    ASSERT_EQ(calibration.exitCode, 0) << describe(calibration);
    EXPECT_EQ(printedValue(calibration.output, "views"), VIEWS) << calibration.output;
    EXPECT_NEAR(printedValue(calibration.output, "fx"), TRUE_FOCAL_LENGTH, 0.005 * TRUE_FOCAL_LENGTH)
        << calibration.output;
    EXPECT_NEAR(printedValue(calibration.output, "fy"), TRUE_FOCAL_LENGTH, 0.005 * TRUE_FOCAL_LENGTH)
        << calibration.output;
}

// The arguments of a pkg-config answer.
std::vector<std::string> words(std::string const& text) {
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

// One prefix installed from the build tree, and the pictures and video of the webcam to calibrate,
// shared by the tests of the installed tree.
class InstalledTree : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (SANITIZED) return;
        scratch_ = std::make_unique<ScratchDirectory>();
        prefix_ = scratch_->path() / "prefix";
        install_ = run({CMAKE, "--install", BUILD_DIR, "--prefix", prefix_.string()});

        fs::create_directory(scratch_->path() / "pictures");
        std::vector<cv::Mat> frames;
        for (size_t k = 0; k < VIEWS; ++k) {
            frames.push_back(testsupport::webcamFrame(k));
            cv::imwrite((scratch_->path() / "pictures" / ("view" + std::to_string(k) + ".png")).string(), frames[k]);
        }
        testsupport::writeVideo(scratch_->file("views.avi"), frames);
    }
    static void TearDownTestSuite() { scratch_.reset(); }

    void SetUp() override {
        if (SANITIZED) GTEST_SKIP() << "a library built with a sanitizer needs its run time in every consumer";
        ASSERT_EQ(install_.exitCode, 0) << describe(install_);
    }

    static fs::path installed(std::string const& relative) { return prefix_ / relative; }
    static std::string scratchFile(std::string const& name) { return scratch_->file(name); }
    static std::string pkgConfig(std::string const& what) {
        const ProgramRun answer =
            run({"env", "PKG_CONFIG_PATH=" + installed("lib/pkgconfig").string(), "pkg-config", what, "lensquire"});
        EXPECT_EQ(answer.exitCode, 0) << describe(answer);
        return answer.output;
    }

    static std::unique_ptr<ScratchDirectory> scratch_;
    static fs::path prefix_;
    static ProgramRun install_;
};

std::unique_ptr<ScratchDirectory> InstalledTree::scratch_;
fs::path InstalledTree::prefix_;
ProgramRun InstalledTree::install_;

TEST_F(InstalledTree, HoldsTheLibraryToolsHeadersPackagesAndPoseModel) {
    const std::map<std::string, std::string> files = filesUnder(prefix_);
    for (char const* path :
         {"bin/Lensquire", "bin/lensquire-pattern", "lib/libCalibration.so.5.1.0", "include/lensquire/Calibrator.h",
          "include/lensquire/CalibAssistant.h", "include/lensquire/JSON.h", "include/lensquire/base64.h",
          "include/lensquire/Log.h", "lib/cmake/Lensquire/LensquireConfig.cmake",
          "lib/cmake/Lensquire/LensquireConfigVersion.cmake", "lib/cmake/Lensquire/LensquireTargets.cmake",
          "lib/pkgconfig/lensquire.pc", "share/lensquire/pose_model_640x480.json", "share/java/lensquire-sdk-5.1.0.jar",
          "share/java/lensquire-sdk-5.1.0-sources.jar", "share/java/lensquire-sdk-5.1.0-javadoc.jar",
          "share/java/lensquire-sdk-5.1.0.pom"}) {
        EXPECT_EQ(files.count(path), 1u) << path;
    }
    EXPECT_EQ(files.at("lib/libCalibration.so.5"), "libCalibration.so.5.1.0");
    EXPECT_EQ(files.at("lib/libCalibration.so"), "libCalibration.so.5");

    const ProgramRun elf = run({"objdump", "-p", installed("lib/libCalibration.so.5.1.0").string()});
    std::istringstream soname(elf.output.substr(std::min(elf.output.size(), elf.output.find("SONAME"))));
    std::string label, name;
    soname >> label >> name;
    EXPECT_EQ(name, "libCalibration.so.5") << elf.output;

    // Nothing of the tests: no test or benchmark programs, no test support, no static libraries, no
    // headers that are not the library's interface.
    for (auto const& [path, target] : files) {
        for (char const* testOnly : {"Test", "Bench", "MakePoseModel", "test_support", "lensquire_cli",
                                     "lensquire_pattern", "InfoOverlay.h", "SolveInput.h", "ReprojectionReview.h"}) {
            EXPECT_EQ(path.find(testOnly), std::string::npos) << path;
        }
        EXPECT_NE(fs::path(path).extension(), ".a") << path;
    }
}

// The programs find the installed library beside them, with nothing in the environment.
TEST_F(InstalledTree, ProgramsRunFromThePrefix) {
    const ProgramRun libraries = run({"ldd", installed("bin/Lensquire").string()});
    EXPECT_NE(libraries.output.find("libCalibration.so.5 => " + installed("bin/../lib/libCalibration.so.5").string()),
              std::string::npos)
        << libraries.output;
    const ProgramRun help = run({installed("bin/Lensquire").string(), "--help"});
    EXPECT_EQ(help.exitCode, 1) << describe(help);
    EXPECT_NE(help.output.find("Current application version: 5.1.0"), std::string::npos) << help.output;

    const ProgramRun sheet = run({installed("bin/lensquire-pattern").string(), "--output", scratchFile("sheet.pdf")});
    EXPECT_EQ(sheet.exitCode, 0) << describe(sheet);
    EXPECT_TRUE(fs::is_regular_file(scratchFile("sheet.pdf")));
}

// Each public header compiles alone, as <lensquire/NAME.h>, with the flags pkg-config gives.
TEST_F(InstalledTree, EveryHeaderCompilesOnItsOwn) {
    std::vector<std::string> compile{CXX, "-std=c++17", "-fsyntax-only"};
    for (std::string const& flag : words(pkgConfig("--cflags"))) compile.push_back(flag);
    size_t headers = 0;
    for (auto const& entry : fs::directory_iterator(installed("include/lensquire"))) {
        const std::string name = entry.path().filename().string();
        const std::string source = scratchFile("include_" + entry.path().stem().string() + ".cpp");
        std::ofstream(source) << "#include <lensquire/" << name << ">\n";
        compile.push_back(source);
        ++headers;
    }
    EXPECT_GE(headers, 5u);
    const ProgramRun compiled = run(compile);
    EXPECT_EQ(compiled.exitCode, 0) << describe(compiled);
    EXPECT_EQ(pkgConfig("--cflags").find(LENSQUIRE_JNI_INCLUDE), std::string::npos) << "no JDK path";
}

// The headers declare the Java types they name as jni.h does: a program that includes both, in
// either order, sees one type for each.
TEST_F(InstalledTree, HeadersAgreeWithTheJdksJniHeader) {
    std::vector<std::string> compile{CXX, "-std=c++17", "-fsyntax-only", "-I" + std::string(LENSQUIRE_JNI_INCLUDE),
                                     "-I" + std::string(LENSQUIRE_JNI_INCLUDE) + "/linux"};
    for (std::string const& flag : words(pkgConfig("--cflags"))) compile.push_back(flag);
    const std::string check =
        "static_assert(std::is_same_v<decltype(&Calibration::RegisterCalibrationListener),\n"
        "              void (*)(int const&, JNIEnv*, jobject, unsigned char, int, int)>);\n"
        "void use(JNIEnv* env, jobject listener) { Calibration::RegisterCalibrationListener(0, env, listener, 1, 0, "
        "0); }\n";
    std::ofstream(scratchFile("jni_first.cpp"))
        << "#include <jni.h>\n#include <lensquire/Calibration.h>\n#include <type_traits>\n"
        << check;
    std::ofstream(scratchFile("jni_last.cpp"))
        << "#include <lensquire/Calibration.h>\n#include <jni.h>\n#include <type_traits>\n"
        << check;
    compile.push_back(scratchFile("jni_first.cpp"));
    compile.push_back(scratchFile("jni_last.cpp"));
    const ProgramRun compiled = run(compile);
    EXPECT_EQ(compiled.exitCode, 0) << describe(compiled);
}

// find_package(Lensquire 5.1 REQUIRED) gives Lensquire::Calibration with the headers and what it
// links; the example built with it calibrates the webcam from a folder of pictures.
TEST_F(InstalledTree, CMakeConsumerCalibratesAFolderOfPictures) {
    const std::string build = scratchFile("example-cmake");
    const ProgramRun configured = run({CMAKE, "-S", SOURCE_DIR + "/examples/cpp", "-B", build,
                                       "-DCMAKE_PREFIX_PATH=" + prefix_.string(), "-DCMAKE_BUILD_TYPE=Release"});
    ASSERT_EQ(configured.exitCode, 0) << describe(configured);
    const ProgramRun built = run({CMAKE, "--build", build});
    ASSERT_EQ(built.exitCode, 0) << describe(built);

    const ProgramRun calibration = run({build + "/calibrate", scratchFile("pictures"), scratchFile("from-pictures")});
    expectCalibratedWebcam(calibration);
    JSON result;
    ASSERT_TRUE(result.load(scratchFile("from-pictures.json")));
    EXPECT_EQ(result.readMat("cameraMatrix").size(), cv::Size(3, 3));
}

// The Java example compiled for Java 8 against the installed jar alone and run with the installed
// library, as a Gradle or Maven build with the jar as a file dependency does.
TEST_F(InstalledTree, JavaExampleCalibratesAVideoWithTheInstalledJar) {
    const std::string jar = installed("share/java/lensquire-sdk-5.1.0.jar").string();
    const std::string classes = scratchFile("java-example");
    fs::create_directories(classes);
    const ProgramRun compiled = run({LENSQUIRE_JAVAC, "--release", "8", "-cp", jar, "-d", classes,
                                     SOURCE_DIR + "/java/examples/CalibrateVideo.java"});
    ASSERT_EQ(compiled.exitCode, 0) << describe(compiled);
    const ProgramRun calibration =
        run({LENSQUIRE_JAVA, "-Djava.library.path=" + installed("lib").string(), "-cp", jar + ":" + classes,
             "CalibrateVideo", BUILD_DIR + "/tests/jni/fixtures/calibration.avi"});
    ASSERT_EQ(calibration.exitCode, 0) << describe(calibration);
    EXPECT_NE(calibration.output.find("status: READY, 5 snapshots"), std::string::npos) << calibration.output;
    const size_t result = calibration.output.find("result: fx ");
    ASSERT_NE(result, std::string::npos) << calibration.output;
    double const fx = std::stod(calibration.output.substr(result + 11));
    EXPECT_NEAR(fx, TRUE_FOCAL_LENGTH, 0.01 * TRUE_FOCAL_LENGTH) << calibration.output;
}

// The same example built with nothing but `pkg-config --cflags --libs lensquire`, on a video.
TEST_F(InstalledTree, PkgConfigConsumerCalibratesAVideo) {
    const std::string program = scratchFile("calibrate-pkg-config");
    std::vector<std::string> compile{CXX,  "-std=c++17", "-O1", SOURCE_DIR + "/examples/cpp/calibrate.cpp",
                                     "-o", program};
    for (std::string const& flag : words(pkgConfig("--cflags"))) compile.push_back(flag);
    for (std::string const& flag : words(pkgConfig("--libs"))) compile.push_back(flag);
    compile.push_back("-Wl,-rpath," + installed("lib").string());
    const ProgramRun compiled = run(compile);
    ASSERT_EQ(compiled.exitCode, 0) << describe(compiled);

    expectCalibratedWebcam(run({program, scratchFile("views.avi")}));
    EXPECT_EQ(pkgConfig("--modversion"), "5.1.0\n");

    // --views at its edge: five views at least, a smaller number is taken as five.
    for (auto const& [given, taken] : {std::pair{"4", 5}, {"5", 5}, {"6", 6}}) {
        const ProgramRun limited = run({program, "--views", given, scratchFile("views.avi")});
        EXPECT_EQ(limited.exitCode, 0) << describe(limited);
        EXPECT_EQ(printedValue(limited.output, "views"), taken) << given;
    }
}

// The version file takes 5.0 up to 5.1.0 and refuses other majors and later minors; the target
// carries the include folder and the OpenCV, JSON and thread dependencies.
TEST_F(InstalledTree, PackageVersionAndTargetProperties) {
    const std::string project = scratchFile("version-check");
    fs::create_directories(project);
    std::ofstream(project + "/CMakeLists.txt")
        << "cmake_minimum_required(VERSION 3.16)\n"
           "project(VersionCheck LANGUAGES CXX)\n"
           "find_package(Lensquire ${WANTED} REQUIRED)\n"
           "get_target_property(includes Lensquire::Calibration INTERFACE_INCLUDE_DIRECTORIES)\n"
           "get_target_property(links Lensquire::Calibration INTERFACE_LINK_LIBRARIES)\n"
           "message(STATUS \"includes=${includes}\")\n"
           "message(STATUS \"links=${links}\")\n";
    const std::map<std::string, bool> accepted{{"5.1", true},  {"5.0", true},  {"5.1.0", true},
                                               {"5.2", false}, {"6.0", false}, {"4.6", false}};
    for (auto const& [wanted, accepts] : accepted) {
        const std::string build = project + "/build-" + wanted;
        const ProgramRun configured =
            run({CMAKE, "-S", project, "-B", build, "-DWANTED=" + wanted, "-DCMAKE_PREFIX_PATH=" + prefix_.string()});
        EXPECT_EQ(configured.exitCode == 0, accepts) << wanted << "\n" << describe(configured);
        if (!accepts) continue;
        // The prefix's include folder and no other: the public headers need no JDK.
        const size_t start = std::min(configured.output.size(), configured.output.find("includes=") + 9);
        const std::string includes =
            ";" + configured.output.substr(start, configured.output.find('\n', start) - start) + ";";
        EXPECT_EQ(includes, ";" + installed("include").string() + ";") << configured.output;
        for (char const* dependency :
             {"opencv_core", "opencv_calib3d", "opencv_videoio", "nlohmann_json::nlohmann_json", "Threads::Threads"}) {
            const size_t links = configured.output.find("links=");
            ASSERT_NE(links, std::string::npos) << configured.output;
            const std::string line = configured.output.substr(links, configured.output.find('\n', links) - links);
            EXPECT_NE(line.find(dependency), std::string::npos) << dependency << " in " << line;
        }
    }
}

// The package made by CPack from the build tree, and the tree `cmake --install` makes under /usr of a
// scratch root, to compare it with.
class DebianPackage : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (SANITIZED) return;
        scratch_ = std::make_unique<ScratchDirectory>();
        packaging_ = run({CPACK, "-G", "DEB", "-B", scratch_->file("out")}, BUILD_DIR);
        install_ = run({CMAKE, "--install", BUILD_DIR, "--prefix", scratch_->file("tree/usr")});
        for (auto const& entry : fs::directory_iterator(scratch_->file("out"))) {
            if (entry.path().extension() == ".deb") debs_.push_back(entry.path().string());
        }
    }
    static void TearDownTestSuite() { scratch_.reset(); }

    void SetUp() override {
        if (SANITIZED) GTEST_SKIP() << "the package is made from the plain build";
        ASSERT_EQ(packaging_.exitCode, 0) << describe(packaging_);
        ASSERT_EQ(install_.exitCode, 0) << describe(install_);
        ASSERT_EQ(debs_.size(), 1u);
    }

    static std::string field(std::string const& name) {
        const ProgramRun answer = run({"dpkg-deb", "-f", debs_[0], name});
        EXPECT_EQ(answer.exitCode, 0) << describe(answer);
        return answer.output;
    }

    static std::unique_ptr<ScratchDirectory> scratch_;
    static ProgramRun packaging_;
    static ProgramRun install_;
    static std::vector<std::string> debs_;
};

std::unique_ptr<ScratchDirectory> DebianPackage::scratch_;
ProgramRun DebianPackage::packaging_;
ProgramRun DebianPackage::install_;
std::vector<std::string> DebianPackage::debs_;

TEST_F(DebianPackage, IsNamedForItsVersionAndArchitecture) {
    const ProgramRun architecture = run({"dpkg", "--print-architecture"});
    EXPECT_EQ(fs::path(debs_[0]).filename().string(), "lensquire_5.1.0_" + words(architecture.output).at(0) + ".deb");
}

TEST_F(DebianPackage, ControlFieldsNameThePackageAndItsRunTimeDependencies) {
    const ProgramRun info = run({"dpkg-deb", "-I", debs_[0]});
    ASSERT_EQ(info.exitCode, 0) << describe(info);
    for (char const* line : {"\n Package: lensquire\n", "\n Version: 5.1.0\n", "\n Section: science\n",
                             "\n Description: camera calibration from pictures of a circle grid\n"}) {
        EXPECT_NE(info.output.find(line), std::string::npos) << line << info.output;
    }
    // A name and an address in angle brackets.
    const std::string maintainer = field("Maintainer");
    const size_t open = maintainer.find(" <"), at = maintainer.find('@'), close = maintainer.find(">\n");
    EXPECT_TRUE(open > 0 && open < at && at < close && close + 2 == maintainer.size()) << maintainer;
    // The library is registered with the dynamic linker on installation and removal.
    for (char const* member : {" postinst ", " postrm ", " shlibs "}) {
        EXPECT_NE(info.output.find(member), std::string::npos) << member;
    }

    const std::string depends = field("Depends");
    std::set<std::string> packages;
    std::istringstream list(depends);
    for (std::string item; std::getline(list, item, ',');) packages.insert(words(item).at(0));
    for (char const* needed :
         {"libopencv-core406", "libopencv-imgproc406", "libopencv-imgcodecs406", "libopencv-videoio406",
          "libopencv-highgui406", "libopencv-features2d406", "libopencv-calib3d406", "libcairo2", "libpng16-16",
          "libstdc++6", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good", "gstreamer1.0-plugins-bad",
          "gstreamer1.0-libav"}) {
        EXPECT_EQ(packages.count(needed), 1u) << needed << " in " << depends;
    }
    // Each one is a package Debian has (this machine has them all, the tool runs here).
    for (std::string const& package : packages) {
        EXPECT_EQ(run({"dpkg-query", "-W", package}).exitCode, 0) << package;
    }
    EXPECT_EQ(packages.count("nlohmann-json3-dev"), 0u) << "needed only to build against the headers";
}

TEST_F(DebianPackage, HoldsExactlyTheInstalledFiles) {
    const ProgramRun contents = run({"dpkg-deb", "-c", debs_[0]});
    ASSERT_EQ(contents.exitCode, 0) << describe(contents);
    std::map<std::string, std::string> packaged;
    std::istringstream lines(contents.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == 'd') continue;
        const size_t path = line.find(" ./");
        ASSERT_NE(path, std::string::npos) << line;
        std::string entry = line.substr(path + 3), target;
        if (const size_t arrow = entry.find(" -> "); arrow != std::string::npos) {
            target = entry.substr(arrow + 4);
            entry.resize(arrow);
        }
        packaged[entry] = target;
    }
    EXPECT_EQ(packaged, filesUnder(scratch_->file("tree")));
}

// Unpacked (not installed), the package's programs run and find its library.
TEST_F(DebianPackage, ToolsRunFromTheUnpackedPackage) {
    const std::string root = scratch_->file("root");
    ASSERT_EQ(run({"dpkg-deb", "-x", debs_[0], root}).exitCode, 0);
    const ProgramRun libraries = run({"ldd", root + "/usr/bin/Lensquire"});
    EXPECT_NE(libraries.output.find("libCalibration.so.5 => " + root + "/usr/bin/../lib/libCalibration.so.5"),
              std::string::npos)
        << libraries.output;
    const ProgramRun help = run({root + "/usr/bin/Lensquire", "--help"});
    EXPECT_EQ(help.exitCode, 1) << describe(help);
    EXPECT_NE(help.output.find("Current application version: 5.1.0"), std::string::npos) << help.output;
    const ProgramRun pattern = run({root + "/usr/bin/lensquire-pattern", "--help"});
    EXPECT_EQ(pattern.exitCode, 0) << describe(pattern);
}

}  // namespace
