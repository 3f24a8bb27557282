// Opening an encoder transform against scripted candidates that record every
// call in order: the static codec properties before the media types and
// again after them, each form of the types with its colour description and
// then without, and the choice among candidates, each failed one released
// before the next is activated. (What releasing does to a Windows transform
// is tested against fake COM objects under Wine.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "encode/mf/mf_opening.hpp"
#include "scripted_transform.hpp"

namespace qv::kernel {
namespace {

// A refusal needs a failing HRESULT that the test can recognise, because the expected log lines
// print this value back as 0x80004001.
constexpr std::uint32_t refused_hr = 0x80004001;  // E_NOTIMPL

// Gives the recorded calls readable text. The switch has no default, so a compiler can warn when
// an enumerator is added without a name here; such a value would be recorded as "?".
const char* property_name(CodecProperty p) {
    switch (p) {
    case CodecProperty::rate_control_mode: return "rate control";
    case CodecProperty::b_picture_count: return "b pictures";
    case CodecProperty::gop_size: return "gop";
    case CodecProperty::common_low_latency: return "common low latency";
    case CodecProperty::low_latency_mode: return "low latency mode";
    case CodecProperty::real_time: return "real time";
    case CodecProperty::scene_detection: return "scene detection";
    case CodecProperty::mean_bitrate: return "mean bitrate";
    case CodecProperty::max_bitrate: return "max bitrate";
    case CodecProperty::buffer_size: return "buffer size";
    }
    return "?";
}

// Steers one ScriptedCandidate and collects what was done to it. The candidate keeps only a
// reference, so the script must be declared before it and outlive it; that is also what lets a
// test read the calls and shut-downs after the candidate is gone.
struct CandidateScript {
    bool activation_fails = false;
    bool codec_api = true;
    bool refuses_colour = false;
    bool refuses_main = false;
    // Both dimensions must divide by 16: 1366 leaves a remainder of 6 and is refused, while 1376
    // (86 x 16) with 768 (48 x 16) passes.
    bool only_multiples_of_16 = false;
    bool refuses_every_type = false;
    bool stream_info_fails = false;
    std::set<CodecProperty> refused;
    // Shared with each ScriptedTransform the candidate hands over, so its released count can still
    // be read once that transform has been destroyed.
    std::shared_ptr<Script> transforms = std::make_shared<Script>();
    std::vector<std::string> calls;
    std::vector<std::string>* journal = nullptr;  // the calls of several candidates in order
    int shutdowns = 0;                            // of activated transforms never handed over

    // Shut-downs of both kinds: the candidate's own and the released transforms'.
    int all_shutdowns() const { return shutdowns + transforms->released; }
};

// Models who owes the shut-down. The candidate owes it from a successful activate() until
// into_encoder() succeeds; from then on the transform owes it. The destructor records a shut-down
// only while the candidate still owes one.
class ScriptedCandidate final : public CandidateTransform {
public:
    ScriptedCandidate(CandidateScript& script, std::string name) : script_(script), name_(std::move(name)) {}
    ~ScriptedCandidate() override {
        if (!activated_) return;
        record("shutdown");
        ++script_.shutdowns;
    }

    std::string name() const override { return name_; }
    bool hardware() const override { return script_.transforms->asynchronous; }
    qv::Result<void> activate() override {
        record("activate");
        // Returns before activated_ is set, so a candidate that could not be activated records no
        // shut-down.
        if (script_.activation_fails) return qv::fail("激活失败");
        activated_ = true;
        return {};
    }
    bool has_codec_api() const override { return script_.codec_api; }
    // The call is recorded even if it is then refused, so the call lists show what was attempted
    // and not only what was accepted.
    std::uint32_t set_property(CodecProperty property, std::uint32_t value) override {
        record(std::string(property_name(property)) + " " + std::to_string(value));
        return script_.refused.contains(property) ? refused_hr : 0;
    }
    qv::Result<void> set_types(const MediaTypes& t) override {
        // Produces entries such as "types 1366x768 main colour" or "types 1376x768 plain"; the
        // profile is named only when Main is asked for.
        record("types " + std::to_string(t.width) + "x" + std::to_string(t.height) + (t.main_profile ? " main" : "") +
               (t.colour ? " colour" : " plain"));
        // The refusals are independent and add up. With colour refused and only multiples of 16
        // taken, 1366x768 fails in each form, and 1376x768 passes only without colour.
        const bool refused = script_.refuses_every_type || (script_.refuses_colour && t.colour) ||
                             (script_.refuses_main && t.main_profile) ||
                             (script_.only_multiples_of_16 && (t.width % 16 != 0 || t.height % 16 != 0));
        // The two messages carry different out codes, so a test can tell whether the error
        // reported came from an attempt with colour or from one without.
        if (refused)
            return qv::fail(t.colour ? "设类型失败 out=0xC00D36B4 in=0x80004005"
                                     : "设类型失败 out=0xC00D6D60 in=0x80004005");
        return {};
    }
    qv::Result<std::unique_ptr<EncodeTransform>> into_encoder(std::uint32_t width, std::uint32_t height) override {
        record("into encoder");
        // Fails with activated_ still true, which leaves the shut-down to this candidate's
        // destructor.
        if (script_.stream_info_fails) return qv::fail("读不到输出流信息");
        activated_ = false;  // the transform now holds the shut-down
        return std::make_unique<ScriptedTransform>(script_.transforms, width, height);
    }

private:
    void record(const std::string& call) {
        script_.calls.push_back(name_ + ": " + call);
        // The script's own list shows one candidate's calls; the shared journal also shows how the
        // calls of different candidates interleave, which the release order depends on.
        if (script_.journal != nullptr) script_.journal->push_back(name_ + ": " + call);
    }

    CandidateScript& script_;
    std::string name_;
    bool activated_ = false;
};

struct Log {
    std::vector<std::string> lines;
    // The returned sink captures this, so the Log has to stay in place and alive for as long as
    // the code under test may write to it.
    LogLine sink() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
    // Matches a fragment of a line, so expectations can leave out the parts of a message they
    // don't care about.
    bool has(std::string_view text) const {
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

// The size is left at zero here and comes from the separate 64, 48 arguments. In the recorded
// properties 2000 becomes a mean bitrate of 2000000 and a maximum of 3000000, and 90 becomes the
// GOP size.
const TransformRequest request{0, 0, 30, 2000, 90};

TEST(MfOpening, StaticPropertiesComeBeforeTheTypesAndAgainAfter) {
    CandidateScript script;
    ScriptedCandidate candidate(script, "enc");
    Log log;
    auto opened = open_candidate(candidate, request, 64, 48, log.sink());
    ASSERT_TRUE(opened) << opened.error().display();
    // ElementsAre compares the whole sequence, so an additional, missing or swapped call fails the
    // test. Three properties precede the types, and those three are set again among the larger
    // group that follows.
    EXPECT_THAT(script.calls,
                ::testing::ElementsAre("enc: activate", "enc: rate control 0", "enc: b pictures 0", "enc: gop 90",
                                       "enc: types 64x48 main colour", "enc: b pictures 0", "enc: rate control 0",
                                       "enc: common low latency 1", "enc: low latency mode 1", "enc: real time 1",
                                       "enc: gop 90", "enc: scene detection 3", "enc: mean bitrate 2000000",
                                       "enc: max bitrate 3000000", "enc: buffer size 75000", "enc: into encoder"));
    EXPECT_TRUE(log.has("媒体类型 64x48（Main）：带色彩描述"));
    EXPECT_FALSE(log.has("编码属性被拒"));

    // A refused static property is named, before the types and after them.
    CandidateScript refusing;
    // In the pass after the types, real time is set between rate control and GOP. The expected
    // text joins those two directly, so it also checks that the refused real time property is not
    // named between them.
    refusing.refused = {CodecProperty::rate_control_mode, CodecProperty::gop_size, CodecProperty::real_time};
    ScriptedCandidate stubborn(refusing, "enc");
    Log refusals;
    ASSERT_TRUE(open_candidate(stubborn, request, 64, 48, refusals.sink()));
    EXPECT_TRUE(refusals.has("编码属性被拒（设类型前）：码率控制模式 0x80004001、GOP 长度 0x80004001"));
    EXPECT_TRUE(refusals.has("编码属性被拒（设类型后）：码率控制模式 0x80004001、GOP 长度 0x80004001"));

    // Without a codec API only the types are set.
    CandidateScript plain;
    plain.codec_api = false;
    ScriptedCandidate bare(plain, "enc");
    // Passes no log sink, so this also checks that opening works without one.
    ASSERT_TRUE(open_candidate(bare, request, 64, 48, nullptr));
    EXPECT_THAT(plain.calls,
                ::testing::ElementsAre("enc: activate", "enc: types 64x48 main colour", "enc: into encoder"));
}

// Checks the order of fallbacks at the requested size: Main with colour, Main without, no profile
// with colour, no profile without. Only then is the size aligned to 16, and there just the two
// forms without a profile are tried.
TEST(MfOpening, EachFormOfTheTypesIsTriedWithAndWithoutColour) {
    struct Case {
        const char* name;
        bool refuses_colour, refuses_main, only_16, refuses_all;
        std::vector<std::string> types;  // the attempts, in order
        std::uint32_t width;             // 0: the candidate fails
        const char* logged;
    };
    // The size is 1366x768 because only its width is off a multiple of 16: it rounds up to 1376,
    // while 768 stays. The last case shows that the aligned size is tried even when alignment was
    // not the cause of the refusals.
    const Case cases[] = {
        {"takes the colour description",
         false,
         false,
         false,
         false,
         {"1366x768 main colour"},
         1366,
         "媒体类型 1366x768（Main）：带色彩描述"},
        {"refuses the colour description",
         true,
         false,
         false,
         false,
         {"1366x768 main colour", "1366x768 main plain"},
         1366,
         "媒体类型 1366x768（Main）：不带色彩描述（带色彩描述时被拒：设类型失败 out=0xC00D36B4 in=0x80004005）"},
        {"refuses the profile",
         false,
         true,
         false,
         false,
         {"1366x768 main colour", "1366x768 main plain", "1366x768 colour"},
         1366,
         "媒体类型 1366x768（不指定档次）：带色彩描述"},
        {"only multiples of 16, without colour",
         true,
         false,
         true,
         false,
         {"1366x768 main colour", "1366x768 main plain", "1366x768 colour", "1366x768 plain", "1376x768 colour",
          "1376x768 plain"},
         1376,
         "媒体类型 1376x768（不指定档次）：不带色彩描述"},
        {"refuses everything",
         false,
         false,
         false,
         true,
         {"1366x768 main colour", "1366x768 main plain", "1366x768 colour", "1366x768 plain", "1376x768 colour",
          "1376x768 plain"},
         0,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CandidateScript script;
        script.codec_api = false;
        script.refuses_colour = c.refuses_colour;
        script.refuses_main = c.refuses_main;
        script.only_multiples_of_16 = c.only_16;
        script.refuses_every_type = c.refuses_all;
        Log log;
        std::vector<std::string> attempts;
        {
            ScriptedCandidate candidate(script, "enc");
            auto opened = open_candidate(candidate, request, 1366, 768, log.sink());
            // Keeps only the type attempts and drops their prefix: "enc: types " is 11 characters
            // long, so "enc: types 1366x768 plain" becomes "1366x768 plain".
            for (const auto& call : script.calls)
                if (call.starts_with("enc: types ")) attempts.push_back(call.substr(11));
            // Compared before looking at the result, so the order of attempts is checked for the
            // failing case too.
            EXPECT_EQ(attempts, c.types);
            if (c.width == 0) {
                ASSERT_FALSE(opened);
                // The error joins the last failure at the requested size with the last one at the
                // aligned size. Both carry the code of an attempt without colour, since that form
                // comes last at each size.
                EXPECT_EQ(opened.error().message(),
                          "设类型失败 out=0xC00D6D60 in=0x80004005 / 16 对齐仍失败：设类型失败 out=0xC00D6D60 "
                          "in=0x80004005");
                // Leaves before the checks below, which dereference a result that holds no
                // transform here.
                continue;
            }
            ASSERT_TRUE(opened) << opened.error().display();
            // The transform must be built for the size that was accepted, which is 1376 and not
            // 1366 in the aligned case.
            EXPECT_EQ(opened->transform->encode_width(), c.width);
            EXPECT_TRUE(log.has(c.logged)) << (log.lines.empty() ? "" : log.lines.back());
        }
    }
}

// A candidate that failed is shut down before the next is activated (a GPU
// that allows few encoder sessions would refuse the next one otherwise).
TEST(MfOpening, SelectionTriesHardwareThenSoftwareReleasingEachFailureFirst) {
    // Shared by the five scripts, so one list holds the order of steps across candidates. They
    // keep a raw pointer to it, so it is declared before them.
    std::vector<std::string> journal;
    CandidateScript untyped_hw, silent_hw, good_hw, unused_hw, software;
    for (CandidateScript* script : {&untyped_hw, &silent_hw, &good_hw, &unused_hw, &software}) {
        script->journal = &journal;
        script->codec_api = false;
    }
    untyped_hw.refuses_every_type = true;
    // This candidate accepts its types and is handed over, then yields no output. Its failure
    // therefore comes after the shut-down duty has moved to the transform, unlike hw1, which fails
    // while the candidate still owes it.
    silent_hw.transforms->asynchronous = true;
    silent_hw.transforms->outputs = false;
    good_hw.transforms->asynchronous = true;
    unused_hw.transforms->asynchronous = true;
    std::vector<bool> asked;
    // Makes new candidates on each call but over the same scripts, and notes which kind was asked
    // for.
    const CandidateSource source = [&](bool hardware) {
        asked.push_back(hardware);
        std::vector<std::unique_ptr<CandidateTransform>> list;
        if (hardware) {
            list.push_back(std::make_unique<ScriptedCandidate>(untyped_hw, "hw1"));
            list.push_back(std::make_unique<ScriptedCandidate>(silent_hw, "hw2"));
            list.push_back(std::make_unique<ScriptedCandidate>(good_hw, "hw3"));
            list.push_back(std::make_unique<ScriptedCandidate>(unused_hw, "hw4"));
        } else {
            list.push_back(std::make_unique<ScriptedCandidate>(software, "sw"));
        }
        return list;
    };
    Log log;
    {
        auto opened = select_transform(source, true, request, 64, 48, log.sink());
        ASSERT_TRUE(opened) << opened.error().display();
        // One entry means the source was never asked for software, because a hardware candidate
        // had worked.
        EXPECT_EQ(asked, std::vector<bool>{true});
        std::vector<std::string> steps;
        for (const auto& call : journal)
            if (call.ends_with("activate") || call.ends_with("shutdown") || call.ends_with("into encoder"))
                steps.push_back(call);
        // There is no "hw2: shutdown" because into_encoder() succeeded: the release of that
        // transform is counted in its shared script and checked separately below.
        EXPECT_THAT(steps, ::testing::ElementsAre("hw1: activate", "hw1: shutdown", "hw2: activate",
                                                  "hw2: into encoder", "hw3: activate", "hw3: into encoder"));
        EXPECT_EQ(silent_hw.transforms->released, 1) << "the silent transform is shut down after its liveness test";
        EXPECT_TRUE(log.has("硬件候选不可用：hw1（设类型失败"));
        EXPECT_TRUE(log.has("硬件候选不可用：hw2（验活 150ms 内没有码流输出）"));
        EXPECT_EQ(good_hw.all_shutdowns(), 0);
        EXPECT_TRUE(unused_hw.calls.empty()) << "never activated";
    }
    // Exactly one shut-down in total, whether by candidate or transform: a second would mean that
    // both believed they owned it.
    EXPECT_EQ(good_hw.all_shutdowns(), 1);

    // Cleared so the next check sees only the questions of the software-only selection, which must
    // not ask for hardware at all.
    asked.clear();
    auto software_only = select_transform(source, false, request, 64, 48, log.sink());
    ASSERT_TRUE(software_only);
    EXPECT_EQ(asked, std::vector<bool>{false});

    // With no candidate there is no failure to pass on, so the selection has to supply a message
    // of its own.
    const CandidateSource none = [](bool) { return std::vector<std::unique_ptr<CandidateTransform>>{}; };
    auto nothing = select_transform(none, true, request, 64, 48, log.sink());
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message(), "本机没有可用的 H.264 编码器 MFT");
}

}  // namespace
}  // namespace qv::kernel
