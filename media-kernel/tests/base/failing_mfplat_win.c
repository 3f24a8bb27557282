/* A stand-in for mfplat.dll with every entry point the kernel looks for,
 * whose MFStartup refuses as Windows does in Safe Mode. */
#include <windows.h>

#define FAILING_EXPORT __declspec(dllexport)

FAILING_EXPORT HRESULT WINAPI MFStartup(ULONG version, DWORD flags) {
    (void)version;
    (void)flags;
    return (HRESULT)0xC00D36EFL; /* MF_E_DISABLED_IN_SAFEMODE */
}
FAILING_EXPORT HRESULT WINAPI MFShutdown(void) { return S_OK; }
FAILING_EXPORT HRESULT WINAPI MFTEnumEx(void) { return E_NOTIMPL; }
FAILING_EXPORT HRESULT WINAPI MFCreateMediaType(void) { return E_NOTIMPL; }
FAILING_EXPORT HRESULT WINAPI MFCreateSample(void) { return E_NOTIMPL; }
FAILING_EXPORT HRESULT WINAPI MFCreateMemoryBuffer(void) { return E_NOTIMPL; }
