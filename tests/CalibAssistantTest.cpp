// The assistant's pose model: loading and rescaling, the pose sequence, the validity score, and
// what a bad pose-model file leaves behind.
#include "CalibAssistant.h"
#include "CalibAssistantTestPeer.h"
#include "JSON.h"
#include "Log.h"
#include "PoseModelFiles.h"
#include "ScopedLogLevel.h"
#include "TargetRenderer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>
#include <optional>

namespace {

using testsupport::PosePoints;

// The centres a distortion-free 640 x 480 camera sees at a few different poses.
std::vector<PosePoints> webcamPoses() {
    // With the focal length 600 and the principal point at the middle of the image, a point on the
    // optical axis lands at (320, 240).
    const testsupport::Camera camera{cv::Matx33d(600, 0, 320, 0, 600, 240, 0, 0, 1), cv::Mat(), cv::Size(640, 480)};
    const testsupport::TargetRenderer renderer(camera);
    std::vector<PosePoints> poses;
    // One view faces the sheet at the image centre; the other two move it off centre and turn it
    // about one axis each. They have to differ clearly, because the scoring test expects the
    // second pose to miss the first by at least the threshold of 150.
    for (auto const& [point, yaw, pitch] : {std::tuple{cv::Point2d(320, 240), 0.0, 0.0},
                                            {cv::Point2d(200, 180), 25.0, 0.0},
                                            {cv::Point2d(440, 300), 0.0, -25.0}}) {
        auto const pose = testsupport::poseAt(camera, renderer.layout(), point, 0.6, yaw, pitch, 10.0);
        poses.push_back(testsupport::toPosePoints(renderer.projectedCentres(pose)));
    }
    return poses;
}

// Widens the points from float to double for CheckValidity. The widening is exact, so a goal pose
// handed back as a detection can score exactly 0.
std::vector<cv::Point2d> asDetection(PosePoints const& pose) {
    return std::vector<cv::Point2d>(pose.begin(), pose.end());
}

// Copies the points out of the matrix. The iterators read the elements as pairs of floats, so the
// matrix must hold two-channel float data.
PosePoints matPoints(cv::Mat const& pose) { return PosePoints(pose.begin<cv::Point2f>(), pose.end<cv::Point2f>()); }

// The pose must hold at least one point: an empty one would divide by zero.
cv::Point2f centroid(PosePoints const& pose) {
    cv::Point2f sum(0, 0);
    for (auto const& p : pose) sum += p;
    return sum / static_cast<float>(pose.size());
}

class AssistantModel : public testing::Test {
protected:
    // Runs before each test, so tests are free to overwrite modelPath with a model of their own.
    void SetUp() override {
        poses = webcamPoses();
        modelPath = scratch.file("model.json");
        testsupport::writePoseModel(modelPath, cv::Size(640, 480), poses);
    }

    // Draws on a copy of an evenly coloured frame and compares it with the original. The maximum
    // norm is nonzero as soon as one channel of one pixel differs, so even a faint or tiny drawing
    // counts.
    static bool drawsSomething(CalibAssistant& assistant) {
        const cv::Mat original(480, 640, CV_8UC3, cv::Scalar(90, 120, 150));
        cv::Mat frame = original.clone();
        assistant.DrawPose(frame);
        return cv::norm(frame, original, cv::NORM_INF) != 0;
    }

    // Being inactive shows in four ways: no pose index, a full detection refused, the score at
    // 10000, and nothing drawn. Callers pass one of the model's own poses, so that a goal left
    // over from an earlier start would accept it and be noticed. The score is read after
    // CheckValidity, which sets it.
    static void expectInactive(CalibAssistant& assistant, PosePoints const& someDetection) {
        EXPECT_EQ(CalibAssistantTestPeer::poseIndex(assistant), -1);
        EXPECT_FALSE(assistant.CheckValidity(asDetection(someDetection)));
        EXPECT_EQ(CalibAssistantTestPeer::score(assistant), 10000.0f);
        EXPECT_FALSE(drawsSomething(assistant));
    }

    testsupport::ScratchDirectory scratch;
    std::vector<PosePoints> poses;
    std::string modelPath;
};

TEST_F(AssistantModel, NewAssistantIsInactive) {
    CalibAssistant assistant(640, 480, 4, 11);
    // Before any model is loaded the goal is -2 and the pose index -1; the remaining count of -1
    // fits goal minus index.
    EXPECT_EQ(assistant.GetGoal(), -2);
    EXPECT_EQ(assistant.GetRemainingPoseCount(), -1);
    expectInactive(assistant, poses[0]);
    EXPECT_FALSE(assistant.Next());  // nothing to advance
    EXPECT_EQ(assistant.GetRemainingPoseCount(), -1);
}

TEST_F(AssistantModel, ReferenceLayoutIsTheDesignedSheet) {
    CalibAssistant assistant(640, 480, 4, 11);
    auto const& points = CalibAssistantTestPeer::patternPoints(assistant);
    ASSERT_EQ(points.size(), 44u);
    // The points run in groups of four along y, about 236 apart. The next group steps 118 towards
    // smaller x and is shifted by 118, half the spacing, in y. Point 43 is the last of group 10
    // (43 = 10 * 4 + 3); even groups are not shifted, so its y of 915 equals that of point 3.
    EXPECT_EQ(points[0], cv::Point2f(1467, 206));
    EXPECT_EQ(points[3], cv::Point2f(1467, 915));
    EXPECT_EQ(points[4], cv::Point2f(1349, 324));
    EXPECT_EQ(points[43], cv::Point2f(286, 915));
    // Four corners of a 1753 x 1239 sheet, then two points on the edges that meet at the corner
    // (0, 1239).
    EXPECT_EQ(CalibAssistantTestPeer::patternOutline(assistant),
              (std::vector<cv::Point2f>{{0, 0}, {1753, 0}, {1753, 1239}, {0, 1239}, {169, 1239}, {0, 1043}}));
}

TEST_F(AssistantModel, WalksThroughThePosesThenStaysOnTheLast) {
    CalibAssistant assistant(640, 480, 4, 11);
    assistant.Start(modelPath);
    EXPECT_EQ(assistant.GetGoal(), 3);
    EXPECT_EQ(assistant.GetRemainingPoseCount(), 3);
    EXPECT_EQ(matPoints(CalibAssistantTestPeer::goal(assistant)), poses[0]);

    // Next returns false while a pose is still to be done, and true once it has moved past the
    // last.
    EXPECT_FALSE(assistant.Next());
    EXPECT_EQ(matPoints(CalibAssistantTestPeer::goal(assistant)), poses[1]);
    EXPECT_FALSE(assistant.Next());
    EXPECT_EQ(assistant.GetRemainingPoseCount(), 1);
    EXPECT_TRUE(assistant.Next());  // the last pose is done
    EXPECT_EQ(assistant.GetRemainingPoseCount(), 0);
    // Another call past the end still returns true, and the count stays at 0 instead of turning
    // negative.
    EXPECT_TRUE(assistant.Next());
    EXPECT_EQ(assistant.GetRemainingPoseCount(), 0);

    // Finished: the last pose is still shown and scored.
    EXPECT_EQ(matPoints(CalibAssistantTestPeer::goal(assistant)), poses[2]);
    EXPECT_TRUE(drawsSomething(assistant));
    EXPECT_TRUE(assistant.CheckValidity(asDetection(poses[2])));

    // Reset returns to the first pose using the poses already loaded; no model path is passed
    // again.
    assistant.Reset();
    EXPECT_EQ(assistant.GetRemainingPoseCount(), 3);
    EXPECT_EQ(matPoints(CalibAssistantTestPeer::goal(assistant)), poses[0]);

    assistant.Stop();
    EXPECT_EQ(assistant.GetGoal(), 3);
    // Stop keeps the goal of 3 but sets the index to -1, which gives 3 - (-1) = 4. A remaining
    // count is therefore no sign that the assistant is running.
    EXPECT_EQ(assistant.GetRemainingPoseCount(), 4);
    expectInactive(assistant, poses[0]);
    assistant.Reset();  // no poses left to go back to
    EXPECT_FALSE(assistant.Next());
    expectInactive(assistant, poses[0]);
}

TEST_F(AssistantModel, ModelOfTheFrameSizeIsUnchanged) {
    CalibAssistant assistant(640, 480, 4, 11);
    ASSERT_TRUE(assistant.LoadModel(modelPath));
    EXPECT_EQ(CalibAssistantTestPeer::scale(assistant), 1.0f);
    auto const& loaded = CalibAssistantTestPeer::poses(assistant);
    ASSERT_EQ(loaded.size(), poses.size());
    for (size_t k = 0; k < poses.size(); ++k) {
        const PosePoints points = matPoints(loaded[k]);
        for (size_t i = 0; i < points.size(); ++i) EXPECT_NEAR(cv::norm(points[i] - poses[k][i]), 0.0, 1e-4);
    }
}

// A pose recorded at 1280 x 720 on a 640 x 480 frame: the centroid follows each axis' stretch
// (0.5 and 2/3), the shape shrinks by the smaller factor in both directions.
TEST_F(AssistantModel, RescalesKeepingTheShapeAndMovingTheCentroid) {
    PosePoints hdPose;
    // Moves the pose's centroid to the middle of the 1280 x 720 frame without altering its shape,
    // so the expected centroid is simply the middle of the smaller frame.
    const cv::Point2f shift = cv::Point2f(640, 360) - centroid(poses[0]);
    for (auto const& p : poses[0]) hdPose.push_back(p + shift);
    testsupport::writePoseModel(modelPath, cv::Size(1280, 720), {hdPose});

    CalibAssistant assistant(640, 480, 4, 11);
    assistant.Start(modelPath);
    // The smaller of 640 / 1280 = 0.5 and 480 / 720 = 0.667.
    EXPECT_FLOAT_EQ(CalibAssistantTestPeer::scale(assistant), 0.5f);
    const PosePoints goal = matPoints(CalibAssistantTestPeer::goal(assistant));
    const cv::Point2f goalCentre = centroid(goal);
    EXPECT_NEAR(goalCentre.x, 320.0f, 1e-3);
    EXPECT_NEAR(goalCentre.y, 240.0f, 1e-3);
    for (size_t i = 0; i < goal.size(); ++i) {
        // A point 100 pixels below the centroid, at (640, 460), must land at (320, 290).
        // Stretching y by 2/3 throughout would put it at 306.7 and distort the grid.
        const cv::Point2f expected = (hdPose[i] - cv::Point2f(640, 360)) * 0.5f + cv::Point2f(320, 240);
        EXPECT_NEAR(goal[i].x, expected.x, 1e-3);
        EXPECT_NEAR(goal[i].y, expected.y, 1e-3);
    }
}

TEST_F(AssistantModel, ScoresDetectionsAgainstTheGoal) {
    CalibAssistant assistant(640, 480, 4, 11);
    assistant.Start(modelPath);

    EXPECT_TRUE(assistant.CheckValidity(asDetection(poses[0])));
    // Exact equality holds because at scale 1 the goal has the very coordinates of the detection.
    EXPECT_EQ(CalibAssistantTestPeer::score(assistant), 0.0f);

    PosePoints nudged = poses[0];  // a pixel off everywhere: still the pose
    for (auto& p : nudged) p += cv::Point2f(1, 0);
    EXPECT_TRUE(assistant.CheckValidity(asDetection(nudged)));
    EXPECT_GT(CalibAssistantTestPeer::score(assistant), 0.0f);

    EXPECT_FALSE(assistant.CheckValidity(asDetection(poses[1])));  // another pose
    EXPECT_GE(CalibAssistantTestPeer::score(assistant), 150.0f);

    // One point short cannot be compared with the goal. The score must go to 10000 and not keep
    // the value of the detection before it; the empty detection below follows the same rule.
    const PosePoints missingOne(poses[0].begin(), poses[0].end() - 1);
    EXPECT_FALSE(assistant.CheckValidity(asDetection(missingOne)));
    EXPECT_EQ(CalibAssistantTestPeer::score(assistant), 10000.0f);
    EXPECT_FALSE(assistant.CheckValidity({}));
    EXPECT_EQ(CalibAssistantTestPeer::score(assistant), 10000.0f);
}

// The score by hand: a goal whose points fill a 240 x 240 square of the 640 x 480 frame (the
// reference layout stretched onto it) weighs the distance by sqrt((640 / 240 + 480 / 240) / 2) =
// sqrt(7 / 3); each of the 44 points off by the same shift gives a distance of sqrt(44) shifts.
// Below 150 the detection matches, above it does not.
TEST_F(AssistantModel, ScoreIsTheWeightedDistanceAndMatchesBelowTheThreshold) {
    // Serves only to supply the reference layout, which is there before a model is loaded.
    CalibAssistant reference(640, 480, 4, 11);
    std::vector<cv::Point2f> const& layout = CalibAssistantTestPeer::patternPoints(reference);
    cv::Point2f low = layout[0], high = layout[0];
    for (cv::Point2f const& p : layout) {
        low = cv::Point2f(std::min(low.x, p.x), std::min(low.y, p.y));
        high = cv::Point2f(std::max(high.x, p.x), std::max(high.y, p.y));
    }
    PosePoints square;
    for (cv::Point2f const& p : layout) {
        // Maps the layout's bounding box to x from 200 to 440 and y from 120 to 360. The two axes
        // stretch differently, which does not matter here: only the 240 x 240 extent enters the
        // weight.
        square.emplace_back((p.x - low.x) * 240 / (high.x - low.x) + 200, (p.y - low.y) * 240 / (high.y - low.y) + 120);
    }
    testsupport::writePoseModel(modelPath, cv::Size(640, 480), {square});
    CalibAssistant assistant(640, 480, 4, 11);
    assistant.Start(modelPath);

    // One pixel of shift scores sqrt(308 / 3) = 10.1325, so the threshold of 150 falls at 14.804
    // pixels, between the second and third cases. The last case shows that a negative shift along
    // y weighs the same as one along x: 20 * 10.1325 = 202.65.
    const struct {
        cv::Point2f shift;
        float score;
        bool matches;
    } cases[] = {
        {{3, 4}, 50.6623f, true},        // 5 sqrt(44) sqrt(7 / 3)
        {{14.79f, 0}, 149.858f, true},   // 14.79 sqrt(308 / 3)
        {{14.82f, 0}, 150.162f, false},  // 14.82 sqrt(308 / 3)
        {{0, -20}, 202.649f, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.score);
        PosePoints detected = square;
        for (auto& p : detected) p += c.shift;
        EXPECT_EQ(assistant.CheckValidity(asDetection(detected)), c.matches);
        EXPECT_NEAR(CalibAssistantTestPeer::score(assistant), c.score, 2e-3);
    }
}

// The same error counts more for a goal that covers little of the frame, and the same in pixels
// of the recording whatever the frame size.
TEST_F(AssistantModel, ScoreGrowsForSmallGoalsAndIgnoresTheFrameScale) {
    PosePoints smallPose;
    const cv::Point2f centre = centroid(poses[0]);
    // Halves the pose about its own centroid, so that its size changes and its place does not.
    for (auto const& p : poses[0]) smallPose.push_back((p - centre) * 0.5f + centre);
    // Gives the score of a detection that is off by one pixel of the recording. It overwrites
    // modelPath and starts a new assistant on each call, so no state carries over; the verdict of
    // CheckValidity is ignored, since only the score matters.
    auto scoreOfShift = [&](PosePoints const& pose, cv::Size recordedAt, float frameScale) {
        testsupport::writePoseModel(modelPath, recordedAt, {pose});
        CalibAssistant assistant(640, 480, 4, 11);
        assistant.Start(modelPath);
        // The goal is taken from the assistant, already rescaled to the frame, so the shift added
        // next is the only error.
        PosePoints shifted = matPoints(CalibAssistantTestPeer::goal(assistant));
        for (auto& p : shifted) p += cv::Point2f(frameScale, 0);  // one recorded pixel
        assistant.CheckValidity(asDetection(shifted));
        return CalibAssistantTestPeer::score(assistant);
    };
    float const full = scoreOfShift(poses[0], cv::Size(640, 480), 1.0f);
    // Half the width and height double both ratios of frame to goal; under the square root this
    // multiplies the score by sqrt(2).
    EXPECT_NEAR(scoreOfShift(smallPose, cv::Size(640, 480), 1.0f), full * std::sqrt(2.0f), full * 0.02);

    PosePoints doubled;
    for (auto const& p : poses[0]) doubled.push_back(p * 2.0f);
    // A recording of twice the size is scaled by 0.5 and gives the same goal as before. One
    // recorded pixel is then half a frame pixel, and the score stays equal only if the distance is
    // divided by the scale: 0.5 / 0.5 = 1.
    EXPECT_NEAR(scoreOfShift(doubled, cv::Size(1280, 960), 0.5f), full, full * 0.02);
}

TEST_F(AssistantModel, ModelWithNoPosesLoadsButStartsNothing) {
    testsupport::writePoseModel(modelPath, cv::Size(640, 480), {});
    CalibAssistant assistant(640, 480, 4, 11);
    EXPECT_TRUE(assistant.LoadModel(modelPath));
    EXPECT_TRUE(CalibAssistantTestPeer::poses(assistant).empty());
    // An empty model is a successful load with a goal of 0, unlike the -2 of an assistant that has
    // loaded nothing.
    EXPECT_EQ(assistant.GetGoal(), 0);

    assistant.Start(modelPath);
    expectInactive(assistant, poses[0]);
}

// A bad file never leaves a half-started assistant: it is inactive, whether or not an error is
// raised, and also when it was running a good model before.
class BadPoseModel : public AssistantModel {
protected:
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // assistant reads the file.
    void writeText(std::string const& text) { std::ofstream(modelPath) << text; }
    void writeModelWith(std::function<void(JSON&)> const& edit) {
        // Starts from a newly written good model, so an edit is the file's only defect and nothing
        // of an earlier case remains.
        testsupport::writePoseModel(modelPath, cv::Size(640, 480), poses);
        JSON model;
        ASSERT_TRUE(model.load(modelPath));
        edit(model);
        model.save(modelPath);
    }
    void SetUp() override {
        // Must come first: it fills the poses that are written to the good model below.
        AssistantModel::SetUp();
        silent.emplace(0);
        // The good model needs a file of its own, because the cases overwrite or redirect
        // modelPath.
        goodPath = scratch.file("good.json");
        testsupport::writePoseModel(goodPath, cv::Size(640, 480), poses);
        assistant.Start(goodPath);
        ASSERT_EQ(CalibAssistantTestPeer::poseIndex(assistant), 0);
    }
    std::optional<testsupport::ScopedLogLevel> silent;  // from SetUp to the end of the test
    std::string goodPath;
    CalibAssistant assistant{640, 480, 4, 11};
};

// Each bad model, started in place of the good one: the assistant ends inactive, with the
// refusal's lines or the error it raises; a refused load changes nothing.
TEST_F(BadPoseModel, EveryBadModelEndsInactiveWithItsError) {
    // Refused means that LoadModel returns false and raises nothing; the other three name the
    // exception that Start must let through.
    enum class Outcome { Refused, ParseError, TypeError, OpenCvError };
    struct Case {
        char const* name;
        // Stored as a function so that it runs inside the loop, after modelPath has been reset and
        // the good model started.
        std::function<void()> write;  // replaces modelPath, or leaves it absent
        Outcome outcome;
        // Compared only for refusals, and in full: an empty list there demands that the load
        // prints nothing, as for the missing file.
        std::vector<std::string> lines;  // the refusal's, without their "ERROR : " prefix
    };
    const std::string absent = scratch.file("absent.json");
    // The inner function keeps its own copy of the text, since it is called long after this
    // parameter is gone. The edit helper below does the same with its change.
    auto text = [this](std::string content) { return [this, content] { writeText(content); }; };
    auto edit = [this](std::function<void(JSON&)> change) { return [this, change] { writeModelWith(change); }; };
    // Poses are numbered from 0, so 'points1' is the second of the three.
    auto points = [](int index) {
        return "'points" + std::to_string(index) + "' is not a column of two-channel float points.";
    };
    // Built from the present modelPath. The loop restores that path before each case, so the name
    // in the message fits.
    const std::string refusedPose = "Pose model '" + modelPath + "': ";
    // Text that is not complete JSON fails in parsing. Well-formed JSON with a missing or wrongly
    // typed entry fails as a type error: a count of 4, for instance, asks for 'points3' when the
    // model ends at 'points2'. Values of the right type but out of range are refused with a
    // message.
    const Case cases[] = {
        {"MissingFile", [this, absent] { modelPath = absent; }, Outcome::Refused, {}},
        {"Empty", text(""), Outcome::ParseError, {}},
        {"NotJson", text("count: 3"), Outcome::ParseError, {}},
        {"Truncated", text("{\"count\": 1, \"imgWidth\": 640"), Outcome::ParseError, {}},
        {"CountLargerThanThePoses", edit([](JSON& model) { model.addInt("count", 4); }), Outcome::TypeError, {}},
        {"CountIsText", edit([](JSON& model) { model.addString("count", "3"); }), Outcome::TypeError, {}},
        {"NegativeCount",
         edit([](JSON& model) { model.addInt("count", -1); }),
         Outcome::Refused,
         {"Pose model '" + modelPath + "' has the negative pose count -1."}},
        {"MostNegativeCount",
         edit([](JSON& model) { model.addInt("count", INT_MIN); }),
         Outcome::Refused,
         {"Pose model '" + modelPath + "' has the negative pose count -2147483648."}},
        {"MissingSize", text("{\"count\": 1, \"imgHeight\": 480}"), Outcome::TypeError, {}},
        {"WidthIsText", edit([](JSON& model) { model.addString("imgWidth", "640"); }), Outcome::TypeError, {}},
        {"PoseIsText", edit([](JSON& model) { model.addString("points1", "pose"); }), Outcome::TypeError, {}},
        {"FortyThreePointPose",
         edit([this](JSON& model) {
             // Still a column of two-channel floats, so it passes the check on the kind of matrix;
             // only the count, 43 against the layout's 44, is wrong. Passing true makes the matrix
             // copy the points out of the temporary vector.
             model.addMat("points2", cv::Mat(PosePoints(poses[2].begin(), poses[2].end() - 1), true));
         }),
         Outcome::OpenCvError,
         {}},
        {"PoseThatIsNoPointList",
         edit([](JSON& model) { model.addMat("points1", cv::Mat::zeros(44, 2, CV_32F)); }),
         Outcome::Refused,
         {refusedPose + points(1)}},
        {"PoseInDoublePrecision",
         edit([](JSON& model) { model.addMat("points1", cv::Mat::zeros(44, 1, CV_64FC2)); }),
         Outcome::Refused,
         {refusedPose + points(1)}},
        {"PoseOfAHundredThousandSquared",
         edit([](JSON& model) {
             // Changes only the declared size and leaves the values as they were. The product,
             // 10000000000, does not fit in 32 bits and would wrap to 1410065408, so the size
             // check has to count in a wider type. Two lines are expected: one from reading the
             // matrix, one from the model's refusal.
             nlohmann::json document = nlohmann::json::parse(model.toJson());
             document["points1"]["rows"] = 100000;
             document["points1"]["cols"] = 100000;
             model.fromJson(document.dump());
         }),
         Outcome::Refused,
         {"ERROR: The matrix 'points1' holds fewer values than its 100000 x 100000 elements need.",
          refusedPose + points(1)}},
        {"RecordingWidthZero",
         edit([](JSON& model) { model.addInt("imgWidth", 0); }),
         Outcome::Refused,
         {"Pose model '" + modelPath + "' was recorded at 0 x 480 pixels; both must be positive."}},
        {"NegativeRecordingHeight",
         edit([](JSON& model) { model.addInt("imgHeight", -480); }),
         Outcome::Refused,
         {"Pose model '" + modelPath + "' was recorded at 640 x -480 pixels; both must be positive."}},
    };
    // Kept because the missing-file case points modelPath elsewhere.
    const std::string goodModel = modelPath;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        modelPath = goodModel;
        // Puts the assistant back in a running state, so that every case replaces an active model
        // and the poses left by a refused load can be counted.
        assistant.Start(goodPath);
        ASSERT_EQ(CalibAssistantTestPeer::poseIndex(assistant), 0);
        c.write();

        // Errors are let through only around this one load, so the captured text holds its lines
        // and nothing from the starts before and after it.
        Log::LOG_LEVEL = Log::LEVEL_ERROR;
        testing::internal::CaptureStdout();
        bool loaded = true;
        bool raised = false;
        try {
            loaded = assistant.LoadModel(modelPath);
        } catch (...) {
            // Catching here makes sure the capture is ended even when the load raises; the exact
            // exception type is checked on Start below.
            raised = true;
        }
        const std::string loadLines = testing::internal::GetCapturedStdout();
        Log::LOG_LEVEL = 0;

        std::string expected;
        for (std::string const& line : c.lines) expected += "ERROR : " + line + "\n";
        switch (c.outcome) {
            case Outcome::Refused:
                EXPECT_FALSE(raised);
                EXPECT_FALSE(loaded);
                EXPECT_EQ(loadLines, expected);
                EXPECT_EQ(CalibAssistantTestPeer::poses(assistant).size(), 3u);  // a refused load changes nothing
                // LoadModel alone kept the three good poses; Start with the same file must
                // nevertheless leave the assistant inactive.
                assistant.Start(modelPath);
                break;
            // Here Start leaves by an exception, so the inactive state checked after the switch
            // must already be in place when it raises.
            case Outcome::ParseError: EXPECT_THROW(assistant.Start(modelPath), nlohmann::json::parse_error); break;
            case Outcome::TypeError: EXPECT_THROW(assistant.Start(modelPath), nlohmann::json::type_error); break;
            case Outcome::OpenCvError:  // bad input: an argument error, which the bridge maps to its class
                try {
                    assistant.Start(modelPath);
                    // Reached only if Start returns normally; the failure is recorded and the
                    // remaining cases still run.
                    ADD_FAILURE() << "not raised";
                } catch (cv::Exception const& e) {
                    EXPECT_EQ(e.code, cv::Error::StsUnmatchedSizes) << e.what();
                }
                break;
        }
        // The pose passed is the good model's first, which would be accepted if that model were
        // still running.
        expectInactive(assistant, poses[0]);
        EXPECT_FALSE(assistant.Next());  // nothing can surface later in the sequence
    }
}

}  // namespace
