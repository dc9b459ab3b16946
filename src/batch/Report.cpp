/*
 * Turns a finished run into a JSON document, a plain-text summary and an HTML page. Each of the
 * three works out the verdict again through runVerdict, so they agree as long as they are given
 * the same run. The page embeds the whole text of writeSummary and refers to its figures by file
 * name. run.stereo decides the layout throughout: when it is set, the second camera is read too
 * and the target's shape comes from run.sheet; otherwise only the first camera counts, with its
 * own shape.
 */
#include "Report.h"

#include "assessment/AssessmentReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace batch {
namespace {

using Json = nlohmann::ordered_json;

// snprintf stops at the end of the buffer, so a number whose text needs more than 63 characters is
// cut short instead of overrunning it.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A view's place in its input: its frame number in a video, its file in a folder.
void placeOf(Json& entry, BatchOptions const& options, long index, std::string const& label) {
    // The left input decides for a pair as well, so an entry carries either a frame number or a
    // file, not both.
    if (options.left.kind == InputKind::Video)
        entry["frame"] = index;
    else
        entry["file"] = label;
}

// K must hold doubles: at<double> reinterprets the elements and does not convert them, so a float
// matrix would give wrong numbers.
Json intrinsicsOf(cv::Mat const& K) {
    return {
        {"fx", K.at<double>(0, 0)}, {"fy", K.at<double>(1, 1)}, {"cx", K.at<double>(0, 2)}, {"cy", K.at<double>(1, 2)}};
}

// The deviations of a camera's parameters: the assessment's, or those of the solve.
std::vector<std::pair<std::string, double>> const& deviationsOf(CameraResult const& camera) {
    // Preferring the assessment here keeps the parameter tables and the "+/-" figures of the
    // summary in step with each other.
    return camera.assessment ? camera.assessment->uncertainty().deviations() : camera.deviations;
}

// `pair`: a camera of a stereo pair, whose one target the pair's document gives.
Json cameraDocument(CameraResult const& camera, bool pair) {
    Json document;
    if (camera.assessment) {
        // Held in a variable because items() only refers to its object: a temporary in the loop
        // header would be destroyed before the first turn.
        const Json assessed = camera.assessment->toJson();
        for (auto const& [key, value] : assessed.items()) {
            // The assessment's keys go in first, so a key of the same name set further down
            // replaces its value. The deviations are left out because "parameters" and
            // "standardDeviations" carry them.
            if (key != "deviations") document[key] = value;
        }
    }
    document["parameters"] = assessment::parametersJson(camera.camera, deviationsOf(camera));
    document["intrinsics"] = intrinsicsOf(camera.camera.K);
    // The iterators accept the coefficients as a row or as a column, but the elements must be
    // doubles.
    document["distortion"] = std::vector<double>(camera.camera.dist.begin<double>(), camera.camera.dist.end<double>());
    document["fromFile"] = camera.fromFile;
    // These are the solve's own deviations, even when the parameters above used the assessment's.
    // Starting from object() writes {} and not null when there are none.
    Json deviations = Json::object();
    for (auto const& [name, value] : camera.deviations) deviations[name] = value;
    document["standardDeviations"] = deviations;
    // A camera taken from a file has no solve of this run to describe, so these keys are absent
    // and not zero.
    if (!camera.fromFile) {
        document["plainSolve"] = {{"rms", camera.plainRms}, {"intrinsics", intrinsicsOf(camera.plainK)}};
        document["rms"] = camera.rms;
        document["refinementRounds"] = camera.refineRounds;
        if (camera.circleRadius > 0) document["circleRadius"] = camera.circleRadius;
        if (!camera.shape.reason.empty() && !pair) document["targetShape"] = shapeDocument(camera.shape);
    }
    return document;
}

// The fits are indexed like run.kept, so each camera read here needs one fit per kept view. A pair
// gives the root mean square of its two values, which weighs both images equally: 0.3 and 0.4 px
// give 0.354 px.
double viewRms(RunResult const& run, size_t v) {
    bool const stereo = run.stereo.has_value();
    double const left = run.cameras[0].fits[v].rms;
    if (!stereo) return left;
    double const right = run.cameras[1].fits[v].rms;
    return std::sqrt((left * left + right * right) / 2);
}

// For a pair this is the RMS of the joint solve, not a mean of the two cameras' values.
double overall(RunResult const& run) { return run.stereo ? run.stereo->rms : run.cameras[0].rms; }

// The run's verdict: the camera's, or for a pair the worse of its cameras' with the pair's own
// rectification, each reason naming its camera.
struct RunVerdict {
    // Starts at the best level; runVerdict only ever moves it towards worse.
    assessment::Verdict::Level level = assessment::Verdict::Level::Good;
    // The order matters: headline() quotes only the first reason.
    std::vector<std::string> reasons;

    std::string headline() const {
        std::string line = std::string("Calibration verdict: ") + assessment::levelName(level);
        if (!reasons.empty()) line += " - " + reasons.front();
        return line;
    }
};

// Vertical disparities of a rectified pair above these mark it usable only, or poor.
constexpr double PAIR_USABLE_PX = 0.5, PAIR_POOR_PX = 2.0;

// Collects the reasons camera by camera, then those of a pair's shared sheet, and only then moves
// the ones that should lead to the front. The level is the worst that any single finding asks for,
// so one poor camera makes the whole run poor.
RunVerdict runVerdict(RunResult const& run) {
    using Level = assessment::Verdict::Level;
    RunVerdict verdict;
    // Compares the enumerators as integers, so Level has to be declared from best to worst.
    auto const worse = [&verdict](Level level) {
        if (static_cast<int>(level) > static_cast<int>(verdict.level)) verdict.level = level;
    };
    char const* names[] = {"left camera: ", "right camera: "};
    for (int side = 0; side < (run.stereo ? 2 : 1); ++side) {
        CameraResult const& camera = run.cameras[side];
        // Without an assessment there is no evidence for a good verdict, so such a camera holds
        // the run at usable or worse, and the reason says why it was not assessed.
        if (!camera.assessment) {
            worse(Level::Usable);
            verdict.reasons.push_back(std::string(run.stereo ? names[side] : "") +
                                      "not assessed here: " + notAssessedReason(camera));
            continue;
        }
        worse(camera.assessment->verdict().level());
        for (std::string const& reason : camera.assessment->verdict().reasons())
            verdict.reasons.push_back((run.stereo ? names[side] : "") + reason);
        // A sheet that is bent or scaled off nominal was allowed for, yet the advice stands.
        if (run.stereo) continue;  // one sheet for the pair, below
        for (std::string const& reason : shapeReasons(camera.shape)) {
            worse(Level::Usable);
            verdict.reasons.push_back(reason);
        }
    }
    if (run.stereo) {
        // Given once and without a camera's name, since both cameras looked at the same sheet.
        for (std::string const& reason : shapeReasons(run.sheet)) {
            worse(Level::Usable);
            verdict.reasons.push_back(reason);
        }
    }
    if (run.stereo) {
        double const median = run.stereo->disparity.medianPx;
        // A median of 0.8 px makes the pair usable at best and 2.5 px makes it poor; exactly 0.5
        // px adds nothing and exactly 2.0 px is still usable. The reason goes in front of the
        // cameras' own because it concerns the pair as a whole and should reach the headline.
        if (median > PAIR_USABLE_PX) {
            worse(median > PAIR_POOR_PX ? Level::Poor : Level::Usable);
            verdict.reasons.insert(verdict.reasons.begin(),
                                   "the rectified rows of the pair differ by " + fixed(median, 2) +
                                       " px (median): check that the cameras did not move against each other "
                                       "while the views were taken");
        }
    }
    // A good verdict's first reason says why; a worse one leads with what to do.
    if (verdict.level != Level::Good) {
        // Moves the reassuring reason behind the others and keeps the order within both groups. It
        // is recognised by its wording, so a change to that sentence where it is made must be
        // repeated here, or the headline of a worse verdict could open with it.
        std::stable_partition(verdict.reasons.begin(), verdict.reasons.end(), [](std::string const& r) {
            return r.find("the halves of the views agree") == std::string::npos;
        });
    }
    return verdict;
}

}  // namespace

// Every number without a case of its own is reported as rational, so a new model needs a case
// here.
char const* modelName(int model) {
    switch (model) {
        case 10: return "classic";
        case 30: return "full";
        case MODEL_FISHEYE: return "fisheye";
        default: return "rational";
    }
}

// Builds the document in the order in which the keys are set, which ordered_json keeps when
// writing. Keys that apply only to some runs are left out and not set to null, so a reader has to
// test for their presence.
Json reportDocument(BatchOptions const& options, RunResult const& run) {
    Json report;
    const RunVerdict verdict = runVerdict(run);
    report["verdict"] = {{"level", assessment::levelName(verdict.level)}, {"reasons", verdict.reasons}};
    report["rms"] = overall(run);
    report["model"] = modelName(options.model);
    report["imageWidth"] = options.width;
    report["imageHeight"] = options.height;
    report["hdist"] = options.hdist;
    report["refine"] = options.refine;
    report["counts"] = {
        {"read", run.counts.read},       {"detected", run.counts.detected}, {"secondSearch", run.counts.secondSearch},
        {"blurred", run.counts.blurred}, {"repeats", run.counts.repeats},   {"beyondViewLimit", run.counts.beyondLimit},
        {"kept", run.counts.kept}};
    Json views = Json::array();
    // The same index v picks the view and its fit in each camera, so kept and fits must not be
    // reordered separately.
    for (size_t v = 0; v < run.kept.size(); ++v) {
        Json entry;
        placeOf(entry, options, run.kept[v].index, run.kept[v].label);
        entry["rms"] = viewRms(run, v);
        // Written only when true; a missing key means that the first search found the grid.
        if (run.kept[v].secondSearch) entry["secondSearch"] = true;
        views.push_back(entry);
    }
    report["views"] = views;
    if (run.stereo) {
        report["left"] = cameraDocument(run.cameras[0], true);
        report["right"] = cameraDocument(run.cameras[1], true);
        if (!run.sheet.reason.empty()) report["targetShape"] = shapeDocument(run.sheet);
        report["stereo"] = {
            {"rms", run.stereo->rms},
            {"baseline", run.stereo->baseline},
            {"meanVerticalDisparity", run.stereo->meanVerticalDisparity},
            {"verticalDisparity",
             {{"medianPx", run.stereo->disparity.medianPx}, {"worstPx", run.stereo->disparity.worstPx}}}};
    } else {
        const Json camera = cameraDocument(run.cameras[0], false);
        for (auto const& [key, value] : camera.items()) {
            // A single camera's keys are merged into the report itself. Its verdict must be
            // skipped, or it would replace the run's, which also counts the sheet's reasons. Its
            // "rms" may overwrite the one set above because both come from the same field.
            if (key != "fromFile" && key != "verdict") report[key] = value;
        }
    }
    Json notKept = Json::array();
    for (NotKept const& frame : run.notKept) {
        Json entry;
        placeOf(entry, options, frame.index, frame.label);
        entry["reason"] = verdictName(frame.reason);
        if (!frame.detail.empty()) entry["detail"] = frame.detail;
        notKept.push_back(entry);
    }
    report["notKept"] = notKept;
    // Lists what run.files holds at this moment, so the names have to be filled in before the
    // call.
    report["files"] = run.files;
    return report;
}

void writeCounts(std::ostream& out, Counts const& c) {
    out << "Frames read: " << c.read << ", detected: " << c.detected
        << " (found by the second search: " << c.secondSearch << "), rejected as blurred: " << c.blurred
        << ", rejected as repeats: " << c.repeats << ", beyond the view limit: " << c.beyondLimit
        << ", kept: " << c.kept << std::endl;
}

// Writes the verdict, the counts, one block for each camera, the pair's figures and the files, in
// that order. reportPage calls it with a string stream, so the text must stay free of markup; the
// page escapes it as a whole.
void writeSummary(std::ostream& out, BatchOptions const& options, RunResult const& run) {
    out << runVerdict(run).headline() << "\n";
    writeCounts(out, run.counts);
    char const* sides[] = {"left camera", "right camera"};
    for (int side = 0; side < (run.stereo ? 2 : 1); ++side) {
        CameraResult const& camera = run.cameras[side];
        cv::Mat const& K = camera.camera.K;
        out << (run.stereo ? std::string(sides[side]) + ": " : std::string("Camera: "));
        char const* names[] = {"fx", "fy", "cx", "cy"};
        double const values[] = {K.at<double>(0, 0), K.at<double>(1, 1), K.at<double>(0, 2), K.at<double>(1, 2)};
        for (int i = 0; i < 4; ++i) {
            out << (i ? ", " : "") << names[i] << " " << fixed(values[i], 2);
            // Deviations are matched by name, so a parameter without one is printed alone, as "fx
            // 1200.00" instead of "fx 1200.00 +/- 0.35".
            for (auto const& [name, deviation] : deviationsOf(camera)) {
                if (name == names[i]) out << " +/- " << fixed(deviation, 2);
            }
        }
        // Ends the camera's line here and skips the rest of the loop, since the model, the RMS and
        // the rounds belong to a solve.
        if (camera.fromFile) {
            out << " (from the calibration file)\n";
            continue;
        }
        out << ", model " << modelName(options.model) << ", RMS " << fixed(camera.rms, 4) << " px";
        if (options.refine) {
            out << " (plain solve " << fixed(camera.plainRms, 4) << " px, " << camera.refineRounds
                << " refinement round" << (camera.refineRounds == 1 ? "" : "s") << ")";
        }
        out << "\n";
        if (!camera.shape.reason.empty() && !run.stereo) out << shapeSummaryLine(camera.shape) << "\n";
        if (camera.assessment) {
            // The assessment's summary is written to a string first so that single lines can be
            // dropped: its verdict, which would repeat the headline, and its "also:" lines.
            std::ostringstream written;
            assessment::writeAssessmentSummary(written, *camera.assessment);
            std::istringstream lines(written.str());
            std::string line;
            std::getline(lines, line);  // the verdict, given first for the whole run
            while (std::getline(lines, line)) {
                // rfind with position 0 tests only the start of the line, so the same words
                // further along do not remove it.
                if (line.rfind("  also: ", 0) == 0) continue;
                out << (run.stereo ? std::string(sides[side]) + ": " : std::string()) << line << "\n";
            }
        }
    }
    if (run.stereo && !run.sheet.reason.empty()) out << shapeSummaryLine(run.sheet) << "\n";
    if (run.stereo) {
        out << "Stereo: RMS " << fixed(run.stereo->rms, 4) << " px, baseline " << fixed(run.stereo->baseline, 5)
            << " m, mean vertical disparity after rectification " << fixed(run.stereo->meanVerticalDisparity, 3)
            << " px\n";
    }
    out << "Files written:\n";
    for (std::string const& file : run.files) out << "  " << file << "\n";
    out << std::flush;
}

// Builds the page as one string and leaves writing it to the caller. Names, labels, reasons and
// captions pass through htmlEscaped, because an output name or a file label may contain characters
// such as < or &.
std::string reportPage(BatchOptions const& options, RunResult const& run, FigureFiles const& figures) {
    std::ostringstream summary;
    writeSummary(summary, options, run);
    const RunVerdict verdict = runVerdict(run);
    std::ostringstream page;
    // The level's name doubles as a CSS class, so the .good, .usable and .poor rules take effect
    // only while levelName returns exactly these words.
    page << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         << "<title>Calibration report: " << assessment::htmlEscaped(options.output) << "</title>\n"
         << "<style>body{font-family:sans-serif;margin:2em;max-width:1400px}img{max-width:100%;border:1px solid #888}"
         << "table{border-collapse:collapse}td,th{border:1px solid #bbb;padding:2px 8px;text-align:right}"
         << "figure{margin:1em 0}pre{background:#f4f4f4;padding:1em}.verdict-line{font-size:1.2em;padding:.5em}"
         << ".good{background:#d8f0d8}.usable{background:#f4ecc8}.poor{background:#f4d0d0}</style>\n</head>\n<body>\n"
         << "<p class=\"verdict-line " << assessment::levelName(verdict.level) << "\"><strong>"
         << assessment::htmlEscaped(verdict.headline()) << "</strong></p>\n"
         << "<h1>Calibration report: " << assessment::htmlEscaped(options.output) << "</h1>\n";
    page << "<section class=\"verdict " << assessment::levelName(verdict.level)
         << "\"><h2>Verdict: " << assessment::levelName(verdict.level) << "</h2>\n<ul>\n";
    for (std::string const& reason : verdict.reasons) page << "<li>" << assessment::htmlEscaped(reason) << "</li>\n";
    page << "</ul></section>\n";
    char const* sides[] = {"Left camera", "Right camera"};
    for (int side = 0; side < (run.stereo ? 2 : 1); ++side) {
        CameraResult const& camera = run.cameras[side];
        page << "<h2>" << (run.stereo ? std::string(sides[side]) + ": parameters" : std::string("Parameters"))
             << "</h2>\n"
             << assessment::parameterTableHtml(camera.camera, deviationsOf(camera));
        if (camera.assessment) page << assessment::assessmentTableHtml(*camera.assessment);
    }
    page << "<h2>Summary</h2>\n<pre>" << assessment::htmlEscaped(summary.str()) << "</pre>\n";
    // An empty name means that there is no such figure and adds nothing, so the calls below need
    // no test of their own. The caption serves as the alternative text too.
    auto const figure = [&](std::string const& file, std::string const& text) {
        if (file.empty()) return;
        page << "<figure><img src=\"" << assessment::htmlEscaped(file) << "\" alt=\"" << assessment::htmlEscaped(text)
             << "\"><figcaption>" << assessment::htmlEscaped(text) << "</figcaption></figure>\n";
    };
    figure(figures.uncertainty,
           "Projection uncertainty: how far (1 sigma, pixels) the camera may misplace a point it has not seen, from "
           "the noise of the views alone.");
    figure(figures.crossValidation,
           "Cross-validation: how far apart the cameras solved from two halves of the views place the same point.");
    figure(figures.coverage, "Circle centres per cell of the image, with the outline of each kept grid.");
    figure(figures.residuals,
           "Residual of every circle, magnified, as an arrow from its position; the key gives the scale.");
    figure(figures.views, "RMS reprojection error of each kept view.");
    figure(figures.distortion, "How far the lens distortion moves each pixel; hatched where the model breaks down.");
    figure(figures.sheet,
           "The target's sheet as estimated: its distance from the plane through the corner circles, with the "
           "scales of its print.");
    figure(figures.stereo, "Vertical disparity of every matched centre after rectification.");
    for (std::string const& file : figures.undistorted) {
        figure(file, run.stereo ? "Rectified pair: matching points lie on the same row." : "Undistorted frame.");
    }
    page << "<h2>Kept views</h2>\n";
    figure(figures.thumbnails, "Every kept view with its detected grid.");
    page << "<table><tr><th>view</th><th>frame</th><th>RMS (px)</th></tr>\n";
    for (size_t v = 0; v < run.kept.size(); ++v) {
        // Views are numbered from 1 for the reader, while v counts from 0. The label is shown for
        // videos and folders alike, unlike in the JSON document, which gives a video's frame
        // index.
        page << "<tr><td>" << v + 1 << "</td><td>" << assessment::htmlEscaped(run.kept[v].label) << "</td><td>"
             << fixed(viewRms(run, v), 4) << "</td></tr>\n";
    }
    page << "</table>\n</body>\n</html>\n";
    return page.str();
}

}  // namespace batch
