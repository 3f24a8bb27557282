/*
 * Gives the capturer typed vtables for Windows Runtime capture objects, together with the
 * identifiers that QueryInterface and the activation factories take. The interop factory turns a
 * monitor into an item, and the pool statics turn a wrapped Direct3D device into a frame pool. The
 * pool then makes the session from the item and raises FrameArrived on a handler. A frame taken
 * from the pool gives a surface, whose IDirect3DDxgiInterfaceAccess leads back to the Direct3D
 * texture. Moving, adding or removing a method shifts the slots below it, so that calls land on
 * the wrong function.
 */
#pragma once
// The few Windows.Graphics.Capture interfaces the capturer uses, declared
// from their published ABI (interface identifiers and method order) because
// the MinGW headers do not carry them. Only the methods up to the last one
// called need to be right; each interface lists its methods in ABI order.
#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>
#include <inspectable.h>

#include <cstdint>

namespace qv::kernel::wgc {

// Passed by value to Recreate and CreateFreeThreaded, so the two 32-bit fields and their order are
// part of the call itself.
struct SizeInt32 {
    std::int32_t width;
    std::int32_t height;
};

struct TimeSpan {
    // Counts 100-nanosecond ticks, so 10,000,000 is one second.
    std::int64_t duration;
};

// Filled in by an add_ method and passed by value to the matching remove_ method, which finds the
// registration by it.
struct Token {
    std::int64_t value;  // EventRegistrationToken
};

// Windows.Graphics.DirectX.DirectXPixelFormat.B8G8R8A8UIntNormalized
inline constexpr std::int32_t pixel_format_bgra8 = 87;

// {79C3F95B-31F7-4EC2-A464-632EF5D30760}
inline constexpr GUID iid_graphics_capture_item{
    0x79c3f95b, 0x31f7, 0x4ec2, {0xa4, 0x64, 0x63, 0x2e, 0xf5, 0xd3, 0x07, 0x60}};
struct IGraphicsCaptureItem : IInspectable {
    // Holds the first slot after the six of IUnknown and IInspectable; without it get_Size would
    // call the wrong function.
    virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Closed(IUnknown* handler, Token* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Closed(Token token) = 0;
};

// {3628E81B-3CAC-4C60-B7F4-23CE0E0C3356}
inline constexpr GUID iid_graphics_capture_item_interop{
    0x3628e81b, 0x3cac, 0x4c60, {0xb7, 0xf4, 0x23, 0xce, 0x0e, 0x0c, 0x33, 0x56}};
// Derives from IUnknown, not IInspectable, so CreateForWindow sits right after Release; the other
// base would shift both methods by three slots.
struct IGraphicsCaptureItemInterop : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID riid, void** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID riid, void** result) = 0;
};

// {814E42A9-F70F-4AD7-939B-FDDCC6EB880D}
inline constexpr GUID iid_graphics_capture_session{
    0x814e42a9, 0xf70f, 0x4ad7, {0x93, 0x9b, 0xfd, 0xdc, 0xc6, 0xeb, 0x88, 0x0d}};
struct IGraphicsCaptureSession : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};

// {2C39AE40-7D2E-5044-804E-8B6799D4CF9E}
inline constexpr GUID iid_graphics_capture_session2{
    0x2c39ae40, 0x7d2e, 0x5044, {0x80, 0x4e, 0x8b, 0x67, 0x99, 0xd4, 0xcf, 0x9e}};
// An interface of its own on the session object, reached by QueryInterface, which fails where the
// system's session has no cursor switch.
struct IGraphicsCaptureSession2 : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) = 0;
};

// {2224A540-5974-49AA-B232-0882536F4CB5}
inline constexpr GUID iid_graphics_capture_session_statics{
    0x2224a540, 0x5974, 0x49aa, {0xb2, 0x32, 0x08, 0x82, 0x53, 0x6f, 0x4c, 0xb5}};
struct IGraphicsCaptureSessionStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE IsSupported(boolean* result) = 0;
};

// {FA50C623-38DA-4B32-ACF3-FA9734AD800E}
inline constexpr GUID iid_capture_frame{0xfa50c623, 0x38da, 0x4b32, {0xac, 0xf3, 0xfa, 0x97, 0x34, 0xad, 0x80, 0x0e}};
struct IDirect3D11CaptureFrame : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Surface(IInspectable** value) = 0;  // IDirect3DSurface
    virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(TimeSpan* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* value) = 0;
};

// Declared ahead because the handler takes the pool as sender while the pool takes the handler as
// argument.
struct IDirect3D11CaptureFramePool;

// TypedEventHandler<Direct3D11CaptureFramePool, Object>
// {51A947F7-79CF-5A3E-A3A5-1289CFA6DFE8}
inline constexpr GUID iid_frame_arrived_handler{
    0x51a947f7, 0x79cf, 0x5a3e, {0xa3, 0xa5, 0x12, 0x89, 0xcf, 0xa6, 0xdf, 0xe8}};
// Implemented by the application and called by the system, so here the slot order decides which of
// our methods runs.
struct IFrameArrivedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(IDirect3D11CaptureFramePool* sender, IInspectable* args) = 0;
};

// {24EB6D22-1975-422E-82E7-780DBD8DDF24}
inline constexpr GUID iid_capture_frame_pool{
    0x24eb6d22, 0x1975, 0x422e, {0x82, 0xe7, 0x78, 0x0d, 0xbd, 0x8d, 0xdf, 0x24}};
struct IDirect3D11CaptureFramePool : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Recreate(IInspectable* device, std::int32_t pixel_format,
                                               std::int32_t number_of_buffers, SizeInt32 size) = 0;
    // Succeeds with a null result when no frame is waiting, so the caller checks the pointer as
    // well as the HRESULT.
    virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(IFrameArrivedHandler* handler, Token* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(Token token) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem* item,
                                                           IGraphicsCaptureSession** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable** value) = 0;
};

// {589B103F-6BBC-5DF5-A991-02E28B3B66D5}
inline constexpr GUID iid_capture_frame_pool_statics2{
    0x589b103f, 0x6bbc, 0x5df5, {0xa9, 0x91, 0x02, 0xe2, 0x8b, 0x3b, 0x66, 0xd5}};
struct IDirect3D11CaptureFramePoolStatics2 : IInspectable {
    // Pools made this way raise FrameArrived on a worker thread and need no DispatcherQueue on the
    // creating thread; the handler must therefore cope with calls from another thread.
    virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(IInspectable* device, std::int32_t pixel_format,
                                                         std::int32_t number_of_buffers, SizeInt32 size,
                                                         IDirect3D11CaptureFramePool** result) = 0;
};

// Windows.Foundation.IClosable {30D5A829-7FA4-4026-83BB-D75BAE4EA99E}
inline constexpr GUID iid_closable{0x30d5a829, 0x7fa4, 0x4026, {0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9, 0x9e}};
// Close ends the object's work at once instead of waiting for the last reference to go.
struct IClosable : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// Windows.Graphics.DirectX.Direct3D11.IDirect3DDevice {A37624AB-8D5F-4650-9D3E-9EAE3D9BC670}
inline constexpr GUID iid_direct3d_device{0xa37624ab, 0x8d5f, 0x4650, {0x9d, 0x3e, 0x9e, 0xae, 0x3d, 0x9b, 0xc6, 0x70}};

// {A9B3D012-3DF2-4EE3-B8D1-8695F457D3C1}
inline constexpr GUID iid_dxgi_interface_access{
    0xa9b3d012, 0x3df2, 0x4ee3, {0xb8, 0xd1, 0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1}};
struct IDirect3DDxgiInterfaceAccess : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** result) = 0;
};

// IAgileObject {94EA2B94-E9CC-49E0-C0FF-EE64CA8F5B90}: the handler may run on any thread.
inline constexpr GUID iid_agile_object{0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

}  // namespace qv::kernel::wgc
