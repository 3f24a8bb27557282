// Windows.Graphics.Capture for the capturer: a free-threaded frame pool on
// the kernel's Direct3D device, frames mapped through a staging texture and
// delivered from the system thread pool. Every failure to set it up falls
// back to GDI within the same capture run.
#include <roapi.h>
#include <winstring.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/com_ref.hpp"
#include "base/kernel_log.hpp"
#include "capture/capture.hpp"
#include "capture/monitor_choice.hpp"
#include "capture/pacing.hpp"
#include "capture/wgc_interop.hpp"

namespace qv::kernel {
namespace {

using namespace qv::kernel::wgc;

std::atomic<int> frames_arrived{0};
std::atomic<int> frames_throttled{0};

// Windows Runtime activation needs an apartment; a thread without one joins
// the process's multithreaded apartment, which is then kept for good.
void ensure_process_mta() {
    // The static initialiser runs once for the process, with other threads waiting for it; a
    // failed attempt is remembered too and is not repeated.
    static const bool done = [] {
        using Increment = HRESULT(WINAPI*)(void**);
        const HMODULE ole =
            GetModuleHandleW(L"ole32.dll") ? GetModuleHandleW(L"ole32.dll") : LoadLibraryW(L"ole32.dll");
        if (ole == nullptr) return false;
        const auto increment =
            reinterpret_cast<Increment>(reinterpret_cast<void*>(GetProcAddress(ole, "CoIncrementMTAUsage")));
        // The cookie is what CoDecrementMTAUsage would need; letting it go means the apartment is
        // not given up again.
        void* cookie = nullptr;
        return increment != nullptr && SUCCEEDED(increment(&cookie));
    }();
    (void)done;
}

HRESULT activation_factory(const wchar_t* class_name, const GUID& iid, void** factory) {
    HSTRING_HEADER header;
    HSTRING name = nullptr;
    // A string reference copies nothing: the name points at class_name and header, so both must
    // outlive the activation calls, and there is no string to delete.
    HRESULT hr = WindowsCreateStringReference(class_name, static_cast<UINT32>(std::wcslen(class_name)), &header, &name);
    if (FAILED(hr)) return hr;
    hr = RoGetActivationFactory(name, iid, factory);
    // The first attempt fails this way on a thread without an apartment. Once the process has a
    // multithreaded apartment, such a thread counts as part of it, so the same call can work.
    if (hr == CO_E_NOTINITIALIZED) {
        ensure_process_mta();
        hr = RoGetActivationFactory(name, iid, factory);
    }
    return hr;
}

// The display monitors in the system's enumeration order with their rectangles.
struct MonitorList {
    // Runs parallel to rects: the same index means the same monitor, so add extends both lists
    // even when a rectangle could not be read.
    std::vector<HMONITOR> handles;
    std::vector<ScreenRect> rects;

    void add(HMONITOR monitor) {
        MONITORINFO info{};
        info.cbSize = sizeof info;
        ScreenRect rect;  // left empty when unreadable: never the whole desktop
        if (GetMonitorInfoW(monitor, &info)) {
            rect = {info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right, info.rcMonitor.bottom};
        }
        handles.push_back(monitor);
        rects.push_back(rect);
    }
};

BOOL CALLBACK monitor_enum_proc(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    reinterpret_cast<MonitorList*>(data)->add(monitor);
    return TRUE;
}

// The configured monitor (or the primary one) when it alone is the whole
// virtual desktop; null otherwise.
HMONITOR whole_desktop_monitor_handle(std::int32_t monitor_index) {
    MonitorList list;
    EnumDisplayMonitors(nullptr, nullptr, monitor_enum_proc, reinterpret_cast<LPARAM>(&list));
    const HMONITOR primary_handle = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    std::optional<std::size_t> primary;
    for (std::size_t i = 0; i < list.handles.size(); ++i) {
        if (list.handles[i] == primary_handle) primary = i;
    }
    // Covers an enumeration that failed or left out the primary monitor: it is appended, so
    // primary still names a valid index.
    if (!primary && primary_handle != nullptr) {
        list.add(primary_handle);
        primary = list.handles.size() - 1;
    }
    // The origin can be negative: a 1920 wide monitor to the left of a primary of the same width
    // gives left -1920 and width 3840, hence right 1920.
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const ScreenRect virtual_screen{left, top, left + GetSystemMetrics(SM_CXVIRTUALSCREEN),
                                    top + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    const auto chosen = whole_desktop_monitor(list.rects, monitor_index, primary, virtual_screen);
    return chosen ? list.handles[*chosen] : nullptr;
}

// Keeps the staging and copy textures at the frame's size. Capturer lock held.
bool ensure_textures(Capturer& capturer, const D3D11_TEXTURE2D_DESC& frame) {
    if (capturer.staging != nullptr && capturer.texture_width == frame.Width && capturer.texture_height == frame.Height)
        return true;
    capturer.release_textures();
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = frame.Width;
    desc.Height = frame.Height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = frame.Format;
    desc.SampleDesc = frame.SampleDesc;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    const HRESULT staging = capturer.device->CreateTexture2D(&desc, nullptr, &capturer.staging);
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.CPUAccessFlags = 0;
    // E_FAIL fills in when the staging texture failed, so one failure releases both and no half
    // pair is kept.
    const HRESULT copy = SUCCEEDED(staging) ? capturer.device->CreateTexture2D(&desc, nullptr, &capturer.copy) : E_FAIL;
    if (FAILED(staging) || FAILED(copy)) {
        capturer.release_textures();
        wgc_trace("[wgc] ensure_textures failed %ux%u", frame.Width, frame.Height);
        return false;
    }
    capturer.texture_width = frame.Width;
    capturer.texture_height = frame.Height;
    return true;
}

// Maps the staging texture and hands it to the callback. Capturer lock held.
void deliver_mapped(Capturer& capturer, const D3D11_MAPPED_SUBRESOURCE& mapped) {
    // RowPitch goes along because rows may be padded: 1920 BGRA pixels take 7680 bytes, but the
    // driver may place rows further apart.
    const std::int64_t stamp = capturer.deliver(static_cast<const std::uint8_t*>(mapped.pData), capturer.texture_width,
                                                capturer.texture_height, mapped.RowPitch, 1);
    // on_frame_arrived throttles against this stamp, so a re-sent picture counts for the pacing of
    // the next frame as well.
    capturer.last_delivery_us.store(stamp);
    capturer.delivered.fetch_add(1);
}

// Runs on a frame pool thread for each FrameArrived. The frame is taken and its texture unwrapped
// without the lock; the lock then covers the capturer's textures and its immediate context, which
// resend_from_textures also uses from the thread of wgc_run. Unless a step fails, an accepted
// frame is either throttled but kept in the copy texture, skipped as identical to the previous
// one, or delivered.
void on_frame_arrived(Capturer& capturer, IDirect3D11CaptureFramePool* pool) {
    const int arrived = frames_arrived.fetch_add(1) + 1;
    if (wgc_trace_enabled() && (arrived <= 5 || arrived % 60 == 0)) wgc_trace("[wgc] FrameArrived #%d", arrived);
    if (!capturer.active.load() || pool == nullptr) return;

    ComRef<IDirect3D11CaptureFrame> frame;
    if (FAILED(pool->TryGetNextFrame(frame.put())) || !frame) return;

    ComRef<IInspectable> surface;
    ComRef<IDirect3DDxgiInterfaceAccess> access;
    ComRef<ID3D11Texture2D> texture;
    if (FAILED(frame->get_Surface(surface.put())) || FAILED(surface.query(iid_dxgi_interface_access, access)) ||
        FAILED(access->GetInterface(__uuidof(ID3D11Texture2D), texture.put_void()))) {
        wgc_trace("[wgc] GetInterface(ID3D11Texture2D) failed");
        return;
    }
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);

    const bool too_early = wgc_frame_too_early(capturer.last_delivery_us.load(), now_us(), capturer.config.fps);

    std::lock_guard lock(capturer.lock);
    // Checked again because wgc_run may have ended the session while this thread waited; going on
    // would create the textures anew after their release.
    if (!capturer.active.load()) return;
    if (!ensure_textures(capturer, desc)) return;
    // The copy texture always holds the newest picture, delivered or not, so
    // that a re-send after a throttled last frame shows the screen as it is.
    capturer.context->CopyResource(capturer.copy, texture.get());
    if (too_early) {
        const int throttled = frames_throttled.fetch_add(1) + 1;
        if (throttled % 60 == 0) wgc_trace("[wgc] throttled away: %d", throttled);
        return;
    }
    capturer.context->CopyResource(capturer.staging, texture.get());

    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(capturer.context->Map(capturer.staging, 0, D3D11_MAP_READ, 0, &mapped))) {
        wgc_trace("[wgc] Map staging failed");
        return;
    }
    // Padding at the row ends is counted and compared too: 1080 rows at a pitch of 7680 make
    // 8,294,400 bytes.
    const std::size_t size = static_cast<std::size_t>(capturer.texture_height) * mapped.RowPitch;
    const auto* pixels = static_cast<const std::uint8_t*>(mapped.pData);
    capturer.previous.prepare(size);
    if (capturer.previous.same_as(pixels)) {
        // A skipped picture leaves last_delivery_us alone, so it does not hold back the next
        // changed one.
        capturer.identical_skipped.fetch_add(1);
    } else {
        capturer.previous.store(pixels);
        deliver_mapped(capturer, mapped);
    }
    capturer.context->Unmap(capturer.staging, 0);
}

// COM object that forwards FrameArrived to on_frame_arrived. It does not own the capturer, which
// must outlive the registration and any call still running.
class FrameArrivedHandler final : public IFrameArrivedHandler {
public:
    explicit FrameArrivedHandler(Capturer& capturer) : capturer_(capturer) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        // One pointer serves the three identifiers. Answering to IAgileObject tells COM that calls
        // from other apartments need no proxy.
        if (iid == __uuidof(IUnknown) || iid == iid_frame_arrived_handler || iid == iid_agile_object) {
            *object = static_cast<IFrameArrivedHandler*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(IDirect3D11CaptureFramePool* sender, IInspectable*) override {
        try {
            on_frame_arrived(capturer_, sender);
        } catch (...) {
            // Failures are HRESULTs here; anything thrown is a C++ failure.
            wgc_trace("[wgc] FrameArrived unknown exception");
        }
        return S_OK;  // the handler stays registered whatever happened
    }

private:
    Capturer& capturer_;
    // Begins at 1 for the creator's reference, which start_session hands to Session::handler
    // without another AddRef.
    std::atomic<ULONG> references_{1};
};

template <class T>
void close_object(const ComRef<T>& object) {
    ComRef<IClosable> closable;
    if (SUCCEEDED(object.query(iid_closable, closable))) closable->Close();
}

// The objects of one session, torn down in the documented order.
struct Session {
    // Set when RoInitialize succeeded, S_FALSE included, since each success needs one
    // RoUninitialize.
    bool runtime_initialised = false;
    ComRef<IInspectable> device;
    ComRef<IGraphicsCaptureItem> item;
    ComRef<IDirect3D11CaptureFramePool> pool;
    ComRef<IGraphicsCaptureSession> session;
    ComRef<FrameArrivedHandler> handler;
    bool registered = false;
    Token token{};

    void remove_handler() {
        // The token means something only after add_FrameArrived succeeded; clearing the flag makes
        // a second call do nothing.
        if (registered && pool) pool->remove_FrameArrived(token);
        registered = false;
    }
    void close_all() {
        if (pool) close_object(pool);
        if (session) close_object(session);
        if (runtime_initialised) RoUninitialize();
        runtime_initialised = false;
    }
};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Steps that may fail after the runtime is up; a failure is traced by the caller.
HRESULT start_session(Capturer& capturer, HMONITOR monitor, Session& s) {
    ComRef<IDXGIDevice> dxgi;
    HRESULT hr = capturer.device->QueryInterface(__uuidof(IDXGIDevice), dxgi.put_void());
    if (FAILED(hr)) {
        wgc_trace("[wgc] run: QI IDXGIDevice failed");
        // S_FALSE means give up after a trace made here, while a failing HRESULT is traced by
        // wgc_run. S_FALSE passes SUCCEEDED, so the caller has to compare with S_OK.
        return S_FALSE;
    }
    using CreateFromDxgi = HRESULT(WINAPI*)(IDXGIDevice*, IInspectable**);
    const auto create = reinterpret_cast<CreateFromDxgi>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"d3d11.dll"), "CreateDirect3D11DeviceFromDXGIDevice")));
    ComRef<IInspectable> wrapped;
    if (create == nullptr || FAILED(create(dxgi.get(), wrapped.put()))) {
        wgc_trace("[wgc] run: CreateDirect3D11DeviceFromDXGIDevice failed");
        return S_FALSE;
    }
    if (FAILED(hr = wrapped.query(iid_direct3d_device, s.device))) return hr;

    ComRef<IGraphicsCaptureItemInterop> interop;
    if (FAILED(hr = activation_factory(L"Windows.Graphics.Capture.GraphicsCaptureItem",
                                       iid_graphics_capture_item_interop, interop.put_void())))
        return hr;
    hr = interop->CreateForMonitor(monitor, iid_graphics_capture_item, s.item.put_void());
    if (FAILED(hr)) {
        wgc_trace("[wgc] run: CreateForMonitor hr=0x%08X", static_cast<unsigned>(hr));
        return S_FALSE;
    }

    SizeInt32 size{};
    if (FAILED(hr = s.item->get_Size(&size))) return hr;
    const int desktop_width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int desktop_height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    // Both dimensions must agree: an item of 2560x1440 on a desktop of 4480x1440 is turned down
    // although the heights match.
    if (size.width != desktop_width || size.height != desktop_height) {
        wgc_trace("[wgc] run: item %dx%d != desktop %dx%d, fallback", size.width, size.height, desktop_width,
                  desktop_height);
        return S_FALSE;
    }

    ComRef<IDirect3D11CaptureFramePoolStatics2> pools;
    if (FAILED(hr = activation_factory(L"Windows.Graphics.Capture.Direct3D11CaptureFramePool",
                                       iid_capture_frame_pool_statics2, pools.put_void())))
        return hr;
    // The pool has two buffers of the item's size; a frame holds one of them until it is released,
    // which on_frame_arrived does on return.
    if (FAILED(hr = pools->CreateFreeThreaded(s.device.get(), pixel_format_bgra8, 2, size, s.pool.put()))) return hr;
    if (FAILED(hr = s.pool->CreateCaptureSession(s.item.get(), s.session.put()))) return hr;

    // The pointer never belongs in the picture; a session without the switch is fine.
    ComRef<IGraphicsCaptureSession2> session2;
    if (SUCCEEDED(s.session.query(iid_graphics_capture_session2, session2))) session2->put_IsCursorCaptureEnabled(0);

    // Cleared before the handler can run, so that a stamp left by an earlier run does not throttle
    // the first frame.
    capturer.last_delivery_us.store(0);
    *s.handler.put() = new FrameArrivedHandler(capturer);
    if (FAILED(hr = s.pool->add_FrameArrived(s.handler.get(), &s.token))) return hr;
    // From here on a failure must also take the handler off, which wgc_run does through
    // remove_handler.
    s.registered = true;
    if (FAILED(hr = s.session->StartCapture())) return hr;
    capturer.active.store(1);
    wgc_trace("[wgc] run: WGC active, 1x1 monitor, capture started");
    return S_OK;
}

// Sends the newest picture again on request, from the thread of wgc_run. It starts from the copy
// texture because staging may still hold an older, delivered picture, and it skips the comparison
// with the previous one, since a re-send is wanted even if nothing changed.
void resend_from_textures(Capturer& capturer) {
    std::lock_guard lock(capturer.lock);
    if (!capturer.active.load()) return;
    if (capturer.staging == nullptr || capturer.copy == nullptr) {
        capturer.gdi_grab_once();
        return;
    }
    capturer.context->CopyResource(capturer.staging, capturer.copy);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(capturer.context->Map(capturer.staging, 0, D3D11_MAP_READ, 0, &mapped))) return;
    deliver_mapped(capturer, mapped);
    capturer.context->Unmap(capturer.staging, 0);
}

}  // namespace

bool wgc_is_supported() {
    ComRef<IGraphicsCaptureSessionStatics> statics;
    if (FAILED(activation_factory(L"Windows.Graphics.Capture.GraphicsCaptureSession",
                                  iid_graphics_capture_session_statics, statics.put_void())))
        return false;
    boolean supported = 0;
    return SUCCEEDED(statics->IsSupported(&supported)) && supported != 0;
}

// Runs one whole capture session on the calling thread. False means that no session is running and
// the handler is off again; true comes only after running went to 0 and the session was taken
// down.
bool wgc_run(Capturer& capturer) {
    wgc_trace("[wgc] run: enter");
    if (!wgc_is_supported()) {
        wgc_trace("[wgc] run: IsSupported=false");
        return false;
    }
    const HMONITOR monitor = whole_desktop_monitor_handle(capturer.config.monitor_index);
    if (monitor == nullptr) {
        wgc_trace("[wgc] run: layout not single monitor, fallback");
        return false;
    }

    Session s;
    const HRESULT init = RoInitialize(RO_INIT_MULTITHREADED);
    s.runtime_initialised = SUCCEEDED(init);
    // RPC_E_CHANGED_MODE means the thread already has an apartment of another kind. The run goes
    // on with that one, but runtime_initialised stays false and RoUninitialize is not called for
    // it.
    HRESULT hr = init == RPC_E_CHANGED_MODE ? S_OK : init;
    if (SUCCEEDED(hr)) {
        try {
            hr = start_session(capturer, monitor, s);
        } catch (...) {
            wgc_trace("[wgc] run init unknown exception");
            hr = S_FALSE;
        }
    }
    if (hr != S_OK) {
        if (FAILED(hr)) wgc_trace("[wgc] run init hresult 0x%08X", static_cast<unsigned>(hr));
        capturer.active.store(0);
        s.remove_handler();
        s.close_all();
        return false;
    }

    // Leaves up to 10 times 20 = 200 ms for a first picture before GDI supplies one.
    for (int i = 0; i < 10 && capturer.delivered.load() == 0; ++i) sleep_ms(20);
    if (capturer.delivered.load() == 0) {
        std::lock_guard lock(capturer.lock);
        if (capturer.active.load()) capturer.gdi_grab_once();
    }

    while (capturer.running.load()) {
        // exchange reads and clears the request in one step; several requests within a round
        // become one re-send.
        if (capturer.resend.exchange(0) != 0) resend_from_textures(capturer);
        sleep_ms(20);
    }

    // The order matters: no new calls first, then a pause for running ones, then inactive and
    // textures released under the lock, and the objects closed last.
    s.remove_handler();
    sleep_ms(30);  // handlers already running finish or find the session inactive
    {
        std::lock_guard lock(capturer.lock);
        // A handler still waiting for the lock finds this 0 and returns before it touches the
        // textures.
        capturer.active.store(0);
        capturer.release_textures();
    }
    s.close_all();
    return true;
}

}  // namespace qv::kernel
