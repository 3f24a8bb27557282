/*
 * The media kernel's plain C interface: capture, encoding and input injection
 * on the host, decoding and presentation on the viewer.
 *
 * Rules every entry point follows:
 * - Every function but kernel_create takes the kernel first; every function
 *   but kernel_destroy returns an int status (QV_KERNEL_*). A null kernel
 *   gives QV_KERNEL_BAD_ARGUMENT. No exception ever leaves the kernel.
 * - A reason text, where a call takes (err, errlen), is UTF-8 copied byte by
 *   byte: at most errlen - 1 bytes and a terminating NUL (possibly cutting a
 *   multi-byte character). A null err or errlen 0 writes nothing; a failure
 *   without a reason leaves the buffer as the caller gave it.
 * - The kernel owns everything it creates and frees it in the matching close
 *   call or in kernel_destroy. Callers own the records they pass; the kernel
 *   reads them during the call only. Data given to a callback is valid only
 *   during that call, and callbacks must not call kernel_destroy, capture_stop,
 *   encoder_open/encoder_close or decoder_close.
 */
#ifndef QV_MEDIA_KERNEL_H
#define QV_MEDIA_KERNEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_KERNEL_ABI_VERSION 2

#define QV_KERNEL_OK 0
#define QV_KERNEL_BAD_ARGUMENT (-1)  /* null or out-of-range argument, or no such object */
#define QV_KERNEL_WRONG_STATE (-2)   /* already open or running, not open, failed, rebuilding */
#define QV_KERNEL_UNSUPPORTED (-3)   /* unsupported or unavailable */
#define QV_KERNEL_CREATE_FAILED (-4) /* creation failed, or the decoder is dead */
#define QV_KERNEL_NO_MEMORY (-7)     /* out of memory (and an OpenH264 encode failure) */

typedef struct MediaKernel MediaKernel;

/* ---- kernel ---------------------------------------------------------- */

#define QV_CAPS_WGC_SUPPORTED 1u
#define QV_CAPS_DXGI_OUTPUT1 2u
#define QV_CAPS_ALWAYS 4u
#define QV_CAPS_VENDOR_NVIDIA 8u
#define QV_CAPS_VENDOR_INTEL 16u
#define QV_CAPS_VENDOR_AMD 32u
/* This Windows has no Media Foundation to use (an N edition without the
 * Media Feature Pack, a server without the feature, or one where it failed:
 * kernel_get_media_foundation_problem says which): no Media Foundation
 * encoder and no decoder; OpenH264 still encodes. */
#define QV_CAPS_NO_MEDIA_FOUNDATION 64u

typedef struct KernelCaps {
    uint32_t flags;
    uint32_t max_width;
    uint32_t max_height;
    uint32_t max_fps;
} KernelCaps;

int kernel_create(MediaKernel** out, char* err, size_t errlen);
void kernel_destroy(MediaKernel* kernel);
int kernel_get_caps(MediaKernel* kernel, KernelCaps* out);
/* Why the kernel has no Media Foundation (QV_CAPS_NO_MEDIA_FOUNDATION):
 * QV_KERNEL_OK when it started, writing nothing; QV_KERNEL_UNSUPPORTED when
 * this Windows has no mfplat.dll (an N edition without the Media Feature
 * Pack, a server without the feature); QV_KERNEL_CREATE_FAILED when it is
 * there but could not be used (it did not load, lacks an entry point, or
 * MFStartup failed). Either failure writes what failed, with its code. */
int kernel_get_media_foundation_problem(MediaKernel* kernel, char* err, size_t errlen);

/* ---- screen capture --------------------------------------------------- */

#define QV_CAPTURE_PREFER_WGC 1u

typedef struct CaptureConfig {
    int32_t monitor_index; /* position in the system's monitor enumeration */
    int32_t fps;           /* 0 or less means 30 */
    uint8_t flags;         /* QV_CAPTURE_PREFER_WGC; other bits 0 */
} CaptureConfig;

typedef struct FrameInfo {
    const uint8_t* bgra; /* first row; 4 bytes per pixel: B, G, R, A */
    uint32_t width;
    uint32_t height;
    uint32_t stride;       /* bytes between rows, at least width * 4 */
    uint32_t reserved;     /* 0 */
    int64_t timestamp_us;  /* performance-counter time of the delivery */
    int32_t monitor_index; /* copied from the CaptureConfig */
    uint8_t changed;       /* 0 only when known identical to the previous delivery */
} FrameInfo;

typedef void (*FrameCallback)(const FrameInfo* frame, void* user);

int kernel_get_screen(MediaKernel* kernel, int32_t* count, int32_t* width, int32_t* height);
int capture_start(MediaKernel* kernel, const CaptureConfig* config, FrameCallback callback, void* user);
int capture_stop(MediaKernel* kernel);
int capture_request_frame(MediaKernel* kernel);

/* ---- input injection -------------------------------------------------- */

#define QV_INPUT_MOUSE 0
#define QV_INPUT_KEY 1
#define QV_INPUT_WHEEL 2

#define QV_KEY_EXTENDED 1
#define QV_KEY_UP 2

#define QV_BUTTON_LEFT_DOWN 1
#define QV_BUTTON_LEFT_UP 2
#define QV_BUTTON_RIGHT_DOWN 4
#define QV_BUTTON_RIGHT_UP 8
#define QV_BUTTON_MIDDLE_DOWN 16
#define QV_BUTTON_MIDDLE_UP 32

/* One queued event. mouse: a = x, b = y, c = reserved, flags = buttons;
 * key: c = virtual key, flags = key flags; wheel: a = horizontal, b = vertical. */
typedef struct InputEvent {
    int32_t kind;
    int32_t a;
    int32_t b;
    int32_t c;
    int32_t flags;
} InputEvent;

int injector_start(MediaKernel* kernel, uint32_t reserved);
int inject_key(MediaKernel* kernel, int32_t virtual_key, int32_t flags);
int inject_mouse(MediaKernel* kernel, int32_t x, int32_t y, int32_t reserved, int32_t buttons);
int inject_wheel(MediaKernel* kernel, int32_t horizontal, int32_t vertical);

/* ---- H.264 encoder ---------------------------------------------------- */

typedef struct EncoderConfig {
    uint32_t width; /* of the frames that will be submitted */
    uint32_t height;
    uint32_t fps;             /* 0 means 30 */
    uint32_t kbps;            /* 0 means the backend's default */
    uint32_t max_kbps;        /* not read */
    int32_t reserved1;        /* not read */
    uint32_t reserved2;       /* not read */
    uint32_t prefer_hardware; /* non-zero: hardware transforms first */
    uint32_t gop;             /* key-frame interval in frames; 0 means fps * 2 */
    uint32_t reserved3;       /* not read */
} EncoderConfig;

typedef void (*PacketCallback)(const uint8_t* data, size_t length, int32_t is_key, int64_t pts_us, void* user);

int encoder_open(MediaKernel* kernel, const EncoderConfig* config, PacketCallback callback, void* user);
int encoder_close(MediaKernel* kernel);
/* width and height are the frame's own size; a frame whose size differs from
 * the one the encoder was opened with, or whose stride is below width * 4, is
 * refused with QV_KERNEL_BAD_ARGUMENT instead of being read past its end. */
int encoder_submit(MediaKernel* kernel, const uint8_t* bgra, int32_t stride, int32_t width, int32_t height,
                   uint64_t timestamp_us, int32_t force_key);
int encoder_request_keyframe(MediaKernel* kernel);
int encoder_set_bitrate(MediaKernel* kernel, uint32_t kbps);
int encoder_set_fps(MediaKernel* kernel, int32_t fps);
int encoder_resize(MediaKernel* kernel, uint32_t width, uint32_t height);

/* ---- H.264 decoder (viewer) ------------------------------------------- */

typedef struct DecodeConfig {
    uint32_t reserved1; /* not read */
    uint32_t reserved2; /* not read */
    uint32_t reserved3; /* not read */
    uint32_t flags;     /* must be 0 */
} DecodeConfig;

typedef void (*DecodedCallback)(const uint8_t* bgra, uint32_t width, uint32_t height, uint32_t stride, int64_t pts_us,
                                int64_t latency_us, void* user);

/* The order of the counters decoder_get_stats writes. */
typedef struct DecoderStats {
    uint64_t in;
    uint64_t out;
    uint64_t replaced;
    uint64_t stream_changes;
} DecoderStats;

int decoder_open(MediaKernel* kernel, const DecodeConfig* config, DecodedCallback callback, void* user);
int decoder_decode(MediaKernel* kernel, const uint8_t* data, size_t length, int32_t is_key, uint64_t timestamp_us);
int decoder_get_stats(MediaKernel* kernel, uint64_t out[4]);
int decoder_close(MediaKernel* kernel);

/* The decoder the last decoder_open chose: Media Foundation's where it opens
 * one, else OpenH264's (from openh264.dll beside the program); QV_DECODER
 * ("mf" or "openh264") names one of them only. */
#define QV_DECODER_NONE 0
#define QV_DECODER_MEDIA_FOUNDATION 1
#define QV_DECODER_OPENH264 2
/* QV_KERNEL_OK, writing the decoder's kind (QV_DECODER_NONE when that open
 * failed) and why it was chosen, or why none could be; QV_KERNEL_WRONG_STATE
 * before the first decoder_open; QV_KERNEL_BAD_ARGUMENT for a null kernel or
 * kind. */
int decoder_get_choice(MediaKernel* kernel, int32_t* kind, char* why, size_t whylen);

/* ---- GDI presenter (viewer) ------------------------------------------- */

typedef struct RenderTarget {
    void* window;  /* HWND */
    int32_t width; /* last picture size; not used for drawing */
    int32_t height;
    uint32_t reserved;  /* 0 */
    uint32_t border_px; /* accent border inside the picture; 0 for none */
} RenderTarget;

int render_attach(MediaKernel* kernel, const RenderTarget* target);
int render_present(MediaKernel* kernel, const uint8_t* bgra, int32_t stride, uint64_t reserved, int32_t width,
                   int32_t height);
int render_repaint(MediaKernel* kernel);
int render_set_fast_scaling(MediaKernel* kernel, int32_t on);
int render_detach(MediaKernel* kernel);

#ifdef __cplusplus
} /* extern "C" */
#define QV_KERNEL_STATIC_ASSERT(expr, text) static_assert(expr, text)
#else
#define QV_KERNEL_STATIC_ASSERT(expr, text) _Static_assert(expr, text)
#endif

/* The records cross between separately built code: their layout is fixed. */
QV_KERNEL_STATIC_ASSERT(sizeof(void*) == 8, "the kernel interface is 64-bit only");
QV_KERNEL_STATIC_ASSERT(sizeof(KernelCaps) == 16, "KernelCaps size");
QV_KERNEL_STATIC_ASSERT(offsetof(KernelCaps, max_fps) == 12, "KernelCaps.max_fps");
QV_KERNEL_STATIC_ASSERT(sizeof(CaptureConfig) == 12, "CaptureConfig size");
QV_KERNEL_STATIC_ASSERT(offsetof(CaptureConfig, fps) == 4, "CaptureConfig.fps");
QV_KERNEL_STATIC_ASSERT(offsetof(CaptureConfig, flags) == 8, "CaptureConfig.flags");
QV_KERNEL_STATIC_ASSERT(sizeof(FrameInfo) == 40, "FrameInfo size");
QV_KERNEL_STATIC_ASSERT(offsetof(FrameInfo, width) == 8, "FrameInfo.width");
QV_KERNEL_STATIC_ASSERT(offsetof(FrameInfo, stride) == 16, "FrameInfo.stride");
QV_KERNEL_STATIC_ASSERT(offsetof(FrameInfo, timestamp_us) == 24, "FrameInfo.timestamp_us");
QV_KERNEL_STATIC_ASSERT(offsetof(FrameInfo, monitor_index) == 32, "FrameInfo.monitor_index");
QV_KERNEL_STATIC_ASSERT(offsetof(FrameInfo, changed) == 36, "FrameInfo.changed");
QV_KERNEL_STATIC_ASSERT(sizeof(InputEvent) == 20, "InputEvent size");
QV_KERNEL_STATIC_ASSERT(offsetof(InputEvent, flags) == 16, "InputEvent.flags");
QV_KERNEL_STATIC_ASSERT(sizeof(EncoderConfig) == 40, "EncoderConfig size");
QV_KERNEL_STATIC_ASSERT(offsetof(EncoderConfig, reserved1) == 20, "EncoderConfig.reserved1");
QV_KERNEL_STATIC_ASSERT(offsetof(EncoderConfig, prefer_hardware) == 28, "EncoderConfig.prefer_hardware");
QV_KERNEL_STATIC_ASSERT(offsetof(EncoderConfig, gop) == 32, "EncoderConfig.gop");
QV_KERNEL_STATIC_ASSERT(sizeof(DecodeConfig) == 16, "DecodeConfig size");
QV_KERNEL_STATIC_ASSERT(offsetof(DecodeConfig, flags) == 12, "DecodeConfig.flags");
QV_KERNEL_STATIC_ASSERT(sizeof(DecoderStats) == 32, "DecoderStats size");
QV_KERNEL_STATIC_ASSERT(offsetof(DecoderStats, stream_changes) == 24, "DecoderStats.stream_changes");
QV_KERNEL_STATIC_ASSERT(sizeof(RenderTarget) == 24, "RenderTarget size");
QV_KERNEL_STATIC_ASSERT(offsetof(RenderTarget, width) == 8, "RenderTarget.width");
QV_KERNEL_STATIC_ASSERT(offsetof(RenderTarget, border_px) == 20, "RenderTarget.border_px");

#undef QV_KERNEL_STATIC_ASSERT

#endif /* QV_MEDIA_KERNEL_H */
