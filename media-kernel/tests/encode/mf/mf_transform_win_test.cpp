// The Windows encoder transforms against small fake COM objects (an
// activation, its transform with IMFShutdown, an event generator) that count
// what the kernel does to them: every activated transform is shut down once
// (IMFShutdown::Shutdown, then the activation's ShutdownObject) and then
// released for the last time, on every path: each failure after activation,
// a rebuild and a close.
#include <windows.h>
// Windows headers first: the Media Foundation ones need its types.
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/com_ref.hpp"
#include "encode/mf/mf_engine.hpp"
#include "encode/mf/mf_opening.hpp"
#include "encode/mf/mf_transform_win.hpp"

namespace qv::kernel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// What happened to one activation and its transform, in order.
struct Ledger {
    // The engine may act on the fakes from another thread while the test reads, so both writing
    // and reading take this lock.
    std::mutex mutex;
    std::vector<std::string> events;
    void note(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so the caller can compare it while further events are
    // being noted.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// The defaults describe a synchronous transform that opens without trouble; each test case
// switches on only the fault it is about. The activation copies the script and passes it on to the
// transform it makes.
struct TransformScript {
    bool asynchronous = false;    // MF_TRANSFORM_ASYNC set in its attributes
    // Has an effect only together with asynchronous: a synchronous fake does not offer the
    // interface in either case.
    bool event_generator = true;  // offered by an asynchronous transform
    bool refuses_types = false;
    bool stream_info_fails = false;
};

// Counts its references; the last Release is noted, one more is noted as a fault.
class Counted {
public:
    // The text is kept as a plain pointer, so it must outlive the object; the fakes pass string
    // literals.
    explicit Counted(Ledger& ledger, const char* what) : ledger_(ledger), what_(what) {}
    ULONG add_ref() { return static_cast<ULONG>(++references_); }
    ULONG release() {
        // The result of the one atomic decrement is used throughout. Reading the counter again
        // could let two threads both see zero, or neither.
        const long left = --references_;
        // Unlike a usual COM object, this does not delete itself at zero. The memory stays valid,
        // so a surplus Release can be noted as "released too often".
        if (left == 0) ledger_.note(std::string(what_) + " released");
        if (left < 0) ledger_.note(std::string(what_) + " released too often");
        // The count is unsigned in COM, so a negative value is reported as 0 instead of a huge
        // number.
        return static_cast<ULONG>(left < 0 ? 0 : left);
    }

protected:
    Ledger& ledger_;

private:
    const char* what_;
    // Starts at one, as COM objects do, for the reference held by whoever created the object.
    std::atomic<long> references_{1};
};

// Stands in for an encoder with three COM interfaces. They share the single counter in Counted, so
// it doesn't matter through which interface a reference is taken or dropped. The events go to the
// same ledger as the activation's, which is what makes the order between the two objects visible.
class FakeTransform final : public IMFTransform, public IMFShutdown, public IMFMediaEventGenerator, Counted {
public:
    FakeTransform(Ledger& ledger, TransformScript script) : Counted(ledger, "transform"), script_(script) {
        // A real attribute store is used, since the asynchronous flag is read through
        // IMFAttributes. If it can't be created, GetAttributes reports E_NOTIMPL.
        MFCreateAttributes(attributes_.put(), 1);
        if (script_.asynchronous && attributes_) attributes_->SetUINT32(MF_TRANSFORM_ASYNC, 1);
    }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // IUnknown is inherited three times, so a direct cast to it would be ambiguous. Going
        // through IMFTransform settles that and gives the same IUnknown pointer on each query, as
        // COM identity requires.
        if (iid == IID_IUnknown || iid == IID_IMFTransform) {
            *out = static_cast<IMFTransform*>(this);
        } else if (iid == IID_IMFShutdown) {
            *out = static_cast<IMFShutdown*>(this);
        } else if (iid == IID_IMFMediaEventGenerator && script_.asynchronous && script_.event_generator) {
            *out = static_cast<IMFMediaEventGenerator*>(this);
        } else {
            // Reached with the output already null and no reference added. The "without an event
            // generator" case depends on this answer.
            return E_NOINTERFACE;
        }
        // The pointer handed out carries its own reference, which the caller must release; one
        // left over would keep "transform released" out of the ledger.
        add_ref();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

    // IMFShutdown
    HRESULT STDMETHODCALLTYPE Shutdown() override {
        // Only notes the call and changes no state, so a repeated Shutdown shows up as a second
        // entry.
        ledger_.note("Shutdown");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetShutdownStatus(MFSHUTDOWN_STATUS*) override { return E_NOTIMPL; }

    // IMFMediaEventGenerator: never an event, so an asynchronous one fails its liveness test.
    HRESULT STDMETHODCALLTYPE GetEvent(DWORD, IMFMediaEvent** event) override {
        *event = nullptr;
        return MF_E_NO_EVENTS_AVAILABLE;
    }
    HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback*, IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType, REFGUID, HRESULT, const PROPVARIANT*) override {
        return E_NOTIMPL;
    }

    // IMFTransform: a synchronous encoder that takes any types and never has output.
    HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** out) override {
        if (!attributes_) return E_NOTIMPL;
        // An interface returned through an out parameter belongs to the caller, so a reference is
        // added for it before the pointer is copied out.
        attributes_->AddRef();
        *out = attributes_.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD, IMFMediaType*, DWORD) override {
        // Input and output types are refused together, so the case fails whichever of the two is
        // set first.
        return script_.refuses_types ? MF_E_INVALIDMEDIATYPE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD, IMFMediaType*, DWORD) override {
        return script_.refuses_types ? MF_E_INVALIDMEDIATYPE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
        if (script_.stream_info_fails) return E_FAIL;
        *info = {};
        // The cleared flags don't include MFT_OUTPUT_STREAM_PROVIDES_SAMPLES, so under the Media
        // Foundation contract the caller supplies the output sample, here of at least 4096 bytes.
        info->cbSize = 4096;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE, ULONG_PTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD, IMFSample*, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD, MFT_OUTPUT_DATA_BUFFER*, DWORD*) override {
        // The ordinary answer of a transform that has nothing to give yet, not an error. The
        // rebuild test opens such a synchronous fake successfully, so silence alone rules out only
        // the asynchronous one here.
        return MF_E_TRANSFORM_NEED_MORE_INPUT;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD*, DWORD*) override { return E_NOTIMPL; }
    // For a transform, E_NOTIMPL here is a regular answer: the stream identifiers are then
    // numbered from zero.
    HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }

private:
    TransformScript script_;
    ComRef<IMFAttributes> attributes_;
};

// An activation object: ActivateObject makes the transform and keeps a
// reference to it until ShutdownObject, as Media Foundation's do.
class FakeActivate final : public IMFActivate, Counted {
public:
    FakeActivate(Ledger& ledger, TransformScript script) : Counted(ledger, "activation"), script_(script) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // IMFActivate derives from IMFAttributes, so a single pointer serves the three accepted
        // interfaces.
        if (iid != IID_IUnknown && iid != IID_IMFAttributes && iid != IID_IMFActivate) return E_NOINTERFACE;
        *out = static_cast<IMFActivate*>(this);
        add_ref();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

    HRESULT STDMETHODCALLTYPE ActivateObject(REFIID iid, void** out) override {
        // The transform is made on the first call only. Repeated activation returns the same
        // object with one more reference, as a real activation does until it is shut down.
        if (!made_) {
            made_ = std::make_unique<FakeTransform>(ledger_, script_);  // its first reference is ours
            held_ = true;
        }
        // Adds the caller's reference to the activation's own, so the count is 2 after the first
        // activation. Both ShutdownObject and the caller's Release are needed to bring it to zero.
        return made_->QueryInterface(iid, out);
    }
    HRESULT STDMETHODCALLTYPE ShutdownObject() override {
        ledger_.note("ShutdownObject");
        // Gives up the activation's reference once. A repeated call is still noted in the ledger
        // but releases nothing more, and a call before any activation finds held_ false and leaves
        // the null made_ alone.
        if (held_) made_->Release();
        held_ = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DetachObject() override { return E_NOTIMPL; }

    // IMFAttributes: nothing here reads them.
    HRESULT STDMETHODCALLTYPE GetItem(REFGUID, PROPVARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetItemType(REFGUID, MF_ATTRIBUTE_TYPE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CompareItem(REFGUID, REFPROPVARIANT, BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Compare(IMFAttributes*, MF_ATTRIBUTES_MATCH_TYPE, BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID, UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID, UINT64*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDouble(REFGUID, double*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGUID(REFGUID, GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID, UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetString(REFGUID, LPWSTR, UINT32, UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID, LPWSTR*, UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID, UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetBlob(REFGUID, UINT8*, UINT32, UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID, UINT8**, UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID, REFIID, LPVOID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetItem(REFGUID, REFPROPVARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteAllItems() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID, UINT32) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID, UINT64) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDouble(REFGUID, double) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID, REFGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetString(REFGUID, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetBlob(REFGUID, const UINT8*, UINT32) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID, IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockStore() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockStore() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCount(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32, GUID*, PROPVARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes*) override { return E_NOTIMPL; }

private:
    TransformScript script_;
    std::unique_ptr<FakeTransform> made_;  // outlives its references: a release too many is noted, not a crash
    // True while the activation owns a reference to the transform. made_ can't tell this, as it
    // stays set after ShutdownObject.
    bool held_ = false;
};

// Each activation with its ledger; the fakes outlive the code under test.
struct Fakes {
    // The ledger is declared before the activation, so it is destroyed after it; the activation
    // and its transform hold references to it.
    struct One {
        Ledger ledger;
        std::unique_ptr<FakeActivate> activation;
    };
    // Null if Media Foundation can't be loaded. As the first member it is destroyed last, after
    // the fakes whose attribute stores it created.
    std::shared_ptr<const MediaFoundation> media_foundation = MediaFoundation::load().value_or(nullptr);
    // A rebuild may ask for a candidate on another thread while the test is calling count() or
    // ledger().
    std::mutex mutex;
    // Holds pointers because the ledgers contain a mutex and can't be moved, and because the
    // references to them must stay valid when the vector grows.
    std::vector<std::unique_ptr<One>> made;

    // A candidate over a new activation, which the candidate holds.
    std::unique_ptr<CandidateTransform> candidate(TransformScript script) {
        auto one = std::make_unique<One>();
        one->activation = std::make_unique<FakeActivate>(one->ledger, script);
        // Filled through put() so that it takes over the existing reference without adding one.
        // The count stays at 1, and dropping the candidate brings it to zero; with an extra
        // reference "activation released" would never be noted.
        ComRef<IMFActivate> held;
        *held.put() = one->activation.get();  // the creation's reference
        std::lock_guard lock(mutex);
        // Only ownership moves into the list. The activation stays at its address, so the pointer
        // in held remains good.
        made.push_back(std::move(one));
        return windows_candidate(media_foundation, std::move(held), "假编码器", script.asynchronous);
    }
    // The reference can be used after the lock is gone, since entries are never removed and each
    // ledger has its own lock. An index out of range throws.
    Ledger& ledger(std::size_t i) {
        std::lock_guard lock(mutex);
        return made.at(i)->ledger;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return made.size();
    }
};

// Shut down once, in order, then every reference gone.
const std::vector<std::string> shut_down_and_released{"Shutdown", "ShutdownObject", "transform released",
                                                      "activation released"};

// The size is zero here too: the tests pass 64x48 separately.
const TransformRequest request{0, 0, 30, 2000, 90};

// Covers failures at successive stages: getting the event generator, setting the types, reading
// the stream information, and waiting for output. Whichever stage fails, the ledger must read the
// same.
TEST(ActivatedTransform, EachFailureAfterActivationShutsTheTransformDownOnce) {
    struct Case {
        const char* name;
        TransformScript script;
        const char* reason;
    };
    // The two asynchronous cases differ in one flag. Without the generator, QueryInterface refuses
    // the interface; with it, events can be polled but never come, so the 150 ms liveness test
    // fails instead.
    const Case cases[] = {
        {"asynchronous without an event generator",
         {.asynchronous = true, .event_generator = false},
         "异步 MFT 拿不到事件生成器"},
        {"every media type refused", {.refuses_types = true}, "设类型失败"},
        {"no output stream information", {.stream_info_fails = true}, "读不到输出流信息"},
        {"asynchronous without output", {.asynchronous = true}, "验活 150ms 内没有码流输出"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fakes fakes;
        {
            auto candidate = fakes.candidate(c.script);
            auto opened = open_candidate(*candidate, request, 64, 48, nullptr);
            ASSERT_FALSE(opened);
            EXPECT_THAT(opened.error().message(), ::testing::HasSubstr(c.reason));
        }
        // Compares the entire list, so a missing step, a wrong order, a second shut-down and a
        // surplus release all fail here.
        EXPECT_EQ(fakes.ledger(0).seen(), shut_down_and_released);
    }
}

// The engine needs an output callback, but the fakes never deliver a stream, so there is nothing
// to collect.
void collect(const std::uint8_t*, std::size_t, std::int32_t, std::int64_t, void*) {}

TEST(ActivatedTransform, ARebuildAndTheCloseShutEachTransformDownOnce) {
    // Declared before the engine, so it is destroyed after it, and even a late release still finds
    // a living fake.
    Fakes fakes;
    // Called for the first opening and again for the rebuild. Each call adds a fake, so index 0 is
    // the original transform and index 1 its replacement. The size stays 64x48 even after the
    // resize, which the fake accepts as it does any other.
    const TransformOpener opener = [&fakes](const TransformRequest& wanted) {
        const CandidateSource source = [&fakes](bool) {
            std::vector<std::unique_ptr<CandidateTransform>> list;
            list.push_back(fakes.candidate({}));
            return list;
        };
        return select_transform(source, false, wanted, 64, 48, nullptr);
    };
    const EncoderConfig config{.width = 64, .height = 48, .fps = 30, .kbps = 1000, .gop = 90};
    char reason[256] = {};
    OpenedEncoder opened =
        open_media_foundation_engine(&config, collect, nullptr, opener, nullptr, {}, reason, sizeof reason);
    // An assertion and not an expectation, since the next line dereferences the encoder; the
    // reason text is printed if it failed.
    ASSERT_EQ(opened.status, QV_KERNEL_OK) << reason;
    // The cast is unchecked and relies on the opening function having built an MfEncodeEngine.
    auto& engine = static_cast<MfEncodeEngine&>(*opened.encoder);
    ASSERT_EQ(fakes.count(), 1u);
    EXPECT_TRUE(fakes.ledger(0).seen().empty()) << "shut down while in use";

    // A successful return doesn't mean that the new transform is in place, so the test has to wait
    // for the rebuild count to change.
    ASSERT_EQ(engine.resize(32, 32), QV_KERNEL_OK);
    // Bounds the wait: if no rebuild happens within 10 seconds, the loop ends and the assertion
    // after it fails, rather than the test hanging.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (engine.snapshot().rebuilds == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(engine.snapshot().rebuilds, 1u);
    // Also guards the ledger(1) calls below, which would throw if no second activation had been
    // made.
    ASSERT_EQ(fakes.count(), 2u);
    EXPECT_EQ(fakes.ledger(0).seen(), shut_down_and_released) << "the transform the rebuild replaced";
    // The replacement must be untouched while the engine uses it, so the shut-down noted for the
    // first transform can't have hit both.
    EXPECT_TRUE(fakes.ledger(1).seen().empty());

    engine.close();
    EXPECT_EQ(fakes.ledger(1).seen(), shut_down_and_released) << "the transform the close released";
    // Destroying an engine that is already closed must not shut the transform down or release it
    // again; either would add an entry to the ledger.
    opened.encoder.reset();
    EXPECT_EQ(fakes.ledger(1).seen(), shut_down_and_released) << "nothing more after the close";
}

}  // namespace
}  // namespace qv::kernel
