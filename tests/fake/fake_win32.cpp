#include "fake_win32.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

#include "programs.h"

namespace {

using namespace win_error;

FakeWin32 state;

const char kSystemDirectory[] = "C:\\Windows\\system32";
int kernel32_module, user32_module, wintrust_module, crypt32_module;

std::string str(LPCSTR s) { return s ? std::string(s) : "NULL"; }
std::string ptr(const void* p) { return p ? "PTR" : "NULL"; }
std::string num(unsigned long long n) { return std::to_string(n); }
// A handle as the record shows it: the name of the file it is open on, or what it is.
std::string hname(HANDLE h) {
    auto it = state.handles.find(h);
    if (it != state.handles.end()) return it->second.name;
    return h == INVALID_HANDLE_VALUE ? "INVALID" : ptr(h);
}

// One crash point per call: the process may die just before the call takes
// effect, or just after it did (on the way out, whatever it returns).
class Step {
public:
    Step(const char* name, std::vector<std::string> args) {
        state.calls.push_back({name, std::move(args)});
        number_ = ++state.counted_calls;
        if (state.crash_at == number_ && !state.crash_after) throw FakeCrash{};
    }
    ~Step() noexcept(false) {
        if (state.crash_at == number_ && state.crash_after && std::uncaught_exceptions() == 0) throw FakeCrash{};
    }

private:
    int number_;
};

// True when the test asked this call to fail; the last error is then set.
bool injected_failure() {
    const FakeCall& call = state.calls.back();
    for (FakeWin32::Failure& failure : state.fail) {
        if (failure.function != call.name) continue;
        if (!failure.first_arg.empty() && (call.args.empty() || call.args[0] != failure.first_arg)) continue;
        if (--failure.occurrence == 0) {
            state.last_error = failure.error;
            return true;
        }
    }
    return false;
}

// A failed call sets the last error; a successful one leaves it as it was, as most of Windows does.
BOOL fail(DWORD error) {
    state.last_error = error;
    return FALSE;
}

bool in_folder(const std::string& name) { return name.find('\\') == std::string::npos; }

bool on_folder_volume(const std::string& name) { return in_folder(name) || state.temp_on_folder_volume; }

std::string parent_of(const std::string& name) { return name.substr(0, name.rfind('\\')); }

bool parent_exists(const std::string& name) { return in_folder(name) || state.folders.count(parent_of(name)); }

std::shared_ptr<FakeFile> find(const std::string& name) {
    auto it = state.files.find(name);
    return it == state.files.end() ? nullptr : it->second;
}

DWORD missing_error(const std::string& name) { return parent_exists(name) ? kFileNotFound : kPathNotFound; }

// Every change to a name goes through these two, so a power cut can undo the unflushed ones.
void set_name(const std::string& name, std::shared_ptr<FakeFile> file) {
    if (on_folder_volume(name)) state.unflushed_names.push_back({name, find(name)});
    state.files[name] = std::move(file);
}

void erase_name(const std::string& name) {
    if (on_folder_volume(name)) state.unflushed_names.push_back({name, find(name)});
    state.files.erase(name);
}

bool opened_elsewhere(const std::shared_ptr<FakeFile>& file);

// Whether this name of the file was deleted while others held it: that name
// can no longer be opened or reused; the file's other names are not affected.
bool pending(const std::string& name, const FakeFile& file) {
    return std::find(file.pending_names.begin(), file.pending_names.end(), name) != file.pending_names.end();
}

// A pending delete happens once nobody holds the file any more.
void finish_pending_delete(const std::shared_ptr<FakeFile>& file) {
    if (file->pending_names.empty() || opened_elsewhere(file)) return;
    for (const std::string& name : file->pending_names) {
        if (find(name) == file) erase_name(name);
    }
    file->pending_names.clear();
}

// Why a name may not be made or removed in its folder, or 0.
DWORD folder_refuses(const std::string& name, bool create) {
    if (!in_folder(name)) return 0;
    if (state.folder_read_only_volume) return kWriteProtect;
    if (create ? !state.folder_can_create : !state.folder_can_delete) return kAccessDenied;
    return 0;
}

bool reads(DWORD access) { return access & (GENERIC_READ | 0x1 /* FILE_READ_DATA */ | 0x20 /* FILE_EXECUTE */); }
bool writes(DWORD access) { return access & (GENERIC_WRITE | FILE_WRITE_DATA); }
bool deletes(DWORD access) { return access & DELETE; }

bool conflict(DWORD access, DWORD share, DWORD other_access, DWORD other_share) {
    // Windows checks and records sharing only for opens that read, write or delete.
    auto shares_data = [](DWORD a) { return reads(a) || writes(a) || deletes(a); };
    if (!shares_data(access) || !shares_data(other_access)) return false;
    return (reads(access) && !(other_share & FILE_SHARE_READ)) ||
           (writes(access) && !(other_share & FILE_SHARE_WRITE)) ||
           (deletes(access) && !(other_share & FILE_SHARE_DELETE)) ||
           (reads(other_access) && !(share & FILE_SHARE_READ)) ||
           (writes(other_access) && !(share & FILE_SHARE_WRITE)) ||
           (deletes(other_access) && !(share & FILE_SHARE_DELETE));
}

// Whether an open with this access and sharing meets an open it cannot share with.
bool sharing_violation(const std::shared_ptr<FakeFile>& file, DWORD access, DWORD share) {
    // The loader maps a running program as an image shared for reading and deleting only.
    if (file->running && conflict(access, share, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE)) return true;
    if (file->held && conflict(access, share, file->held_access, file->held_share)) return true;
    for (const auto& [handle, open] : state.handles) {
        if (open.file == file && conflict(access, share, open.access, open.share)) return true;
    }
    return false;
}

bool opened_elsewhere(const std::shared_ptr<FakeFile>& file) {
    if (file->held) return true;
    for (const auto& [handle, open] : state.handles) {
        if (open.file == file) return true;
    }
    return false;
}

unsigned long long folder_used() {
    std::set<const FakeFile*> counted;
    unsigned long long used = 0;
    auto count = [&](const std::string& name, const std::shared_ptr<FakeFile>& file) {
        if (file && on_folder_volume(name) && counted.insert(file.get()).second) used += file->data.size();
    };
    for (const auto& [name, file] : state.files) count(name, file);
    for (const auto& [handle, open] : state.handles) count(open.name, open.file);
    return used;
}

HANDLE new_handle(FakeWin32::Handle handle) {
    static std::intptr_t next = 0x100;
    HANDLE h = reinterpret_cast<HANDLE>(next += 4);
    state.handles[h] = std::move(handle);
    return h;
}

FakeWin32::Handle* file_handle(HANDLE h) {
    auto it = state.handles.find(h);
    return it == state.handles.end() || !it->second.file ? nullptr : &it->second;
}

void close(HANDLE h) {
    FakeWin32::Handle handle = state.handles[h];
    state.handles.erase(h);
    if (!handle.file || !handle.delete_on_close) return;
    for (const auto& [other, open] : state.handles) {
        if (open.file == handle.file) return;  // deleted when the last handle closes
    }
    if (find(handle.name) == handle.file) erase_name(handle.name);
    finish_pending_delete(handle.file);
}

HANDLE create_file(const std::string& name, DWORD access, DWORD share, DWORD disposition) {
    if (injected_failure()) return INVALID_HANDLE_VALUE;
    if (!parent_exists(name)) return fail(kPathNotFound), INVALID_HANDLE_VALUE;
    if (state.folders.count(name)) return fail(kAccessDenied), INVALID_HANDLE_VALUE;  // a folder, not a file
    std::shared_ptr<FakeFile> file = find(name);
    if (file) {
        if (pending(name, *file)) return fail(kAccessDenied), INVALID_HANDLE_VALUE;
        if (deletes(access) && in_folder(name) && !state.folder_can_delete) {
            return fail(kAccessDenied), INVALID_HANDLE_VALUE;
        }
        if (disposition == CREATE_NEW) return fail(kFileExists), INVALID_HANDLE_VALUE;
        const bool truncate = disposition == CREATE_ALWAYS;
        if ((writes(access) || truncate) && in_folder(name) && state.folder_read_only_volume) {
            return fail(kWriteProtect), INVALID_HANDLE_VALUE;
        }
        if ((writes(access) || truncate) && file->read_only) return fail(kAccessDenied), INVALID_HANDLE_VALUE;
        if (sharing_violation(file, access, share)) return fail(kSharingViolation), INVALID_HANDLE_VALUE;
        if (truncate) {
            file->data.clear();
            file->durable = false;
        }
    } else {
        if (disposition == OPEN_EXISTING) return fail(kFileNotFound), INVALID_HANDLE_VALUE;
        if (DWORD error = folder_refuses(name, true)) return fail(error), INVALID_HANDLE_VALUE;
        file = std::make_shared<FakeFile>();
        file->durable = false;
        set_name(name, file);
    }
    return new_handle({name, file, access, share, 0, false});
}

int WINAPI FakeMessageBoxA(HWND owner, LPCSTR text, LPCSTR title, UINT style) {
    Step step("MessageBoxA", {ptr(owner), str(text), str(title), num(style)});
    if (state.on_box) state.on_box();
    return 1;  // IDOK
}

BOOL WINAPI FakeSetDefaultDllDirectories(DWORD flags) {
    Step step("SetDefaultDllDirectories", {num(flags)});
    return TRUE;
}

// Authenticode, as the fake reads the signatures the test programs carry.
constexpr LONG kTrustNoSignature = static_cast<LONG>(0x800B0100);
constexpr LONG kTrustBadDigest = static_cast<LONG>(0x80096010);
constexpr LONG kTrustProviderUnknown = static_cast<LONG>(0x800B0001);
const GUID kGenericVerifyV2 = {0x00aac56b, 0xcd44, 0x11d0, {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};

std::map<HANDLE, std::unique_ptr<CRYPT_PROVIDER_DATA>> trust_states;

std::string field(const std::string& blob, const std::string& name) {
    const std::size_t at = blob.find(name + "=");
    if (at == std::string::npos) return "";
    const std::size_t start = at + name.size() + 1;
    return blob.substr(start, blob.find(';', start) - start);
}

}  // namespace

struct CRYPT_PROVIDER_SGNR {
    CRYPT_PROVIDER_CERT certificate;
    CERT_CONTEXT context;
    CERT_INFO info;
    std::string key, subject;
    char algorithm[32] = "1.2.840.113549.1.1.1";
};

struct CRYPT_PROVIDER_DATA {
    bool has_signer = false;
    CRYPT_PROVIDER_SGNR signer;
};

namespace {

LONG WINAPI FakeWinVerifyTrust(HWND window, GUID* action, LPVOID data_in) {
    auto* data = static_cast<WINTRUST_DATA*>(data_in);
    const std::string path = data->pFile && data->pFile->pcwszFilePath ? narrow(data->pFile->pcwszFilePath) : "NULL";
    Step step("WinVerifyTrust", {path, num(data->dwStateAction)});
    if (std::memcmp(action, &kGenericVerifyV2, sizeof kGenericVerifyV2) != 0) return kTrustProviderUnknown;
    if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
        if (!trust_states.erase(data->hWVTStateData)) state.verify_problems.push_back("closed an unknown state");
        --state.open_trust_states;
        return 0;
    }
    if (window != static_cast<HWND>(INVALID_HANDLE_VALUE) || data->dwUIChoice != WTD_UI_NONE) {
        state.verify_problems.push_back("a check that may ask the user");
    }
    if (!(data->dwProvFlags & WTD_CACHE_ONLY_URL_RETRIEVAL)) state.verify_problems.push_back("a check that may go online");
    if (data->dwUnionChoice != WTD_CHOICE_FILE || data->dwStateAction != WTD_STATEACTION_VERIFY) {
        state.verify_problems.push_back("not a file check with state kept");
    }
    state.verified.push_back(path);
    std::shared_ptr<FakeFile> file = find(path);
    if (!file) return fail(kFileNotFound), static_cast<LONG>(0x80070002);
    // A file it cannot open is reported as unsigned; the last error tells why.
    if (state.verify_cannot_open.count(path)) {
        data->hWVTStateData = nullptr;
        ++state.open_trust_states;
        trust_states[nullptr] = std::make_unique<CRYPT_PROVIDER_DATA>();
        state.last_error = kSharingViolation;
        return kTrustNoSignature;
    }
    for (const auto& [handle, open] : state.handles) {
        if (open.file == file && writes(open.access)) state.verify_problems.push_back(path + " checked while open for writing");
    }
    if (!file->durable) state.verify_problems.push_back(path + " checked before it was flushed");

    auto provider = std::make_unique<CRYPT_PROVIDER_DATA>();
    HANDLE handle = provider.get();
    data->hWVTStateData = handle;
    ++state.open_trust_states;
    const std::string& bytes = file->data;
    LONG result = kTrustNoSignature;
    if (bytes.size() > programs::kCertificateEntry + 8) {
        std::uint32_t table = 0, length = 0;
        std::memcpy(&table, &bytes[programs::kCertificateEntry], 4);
        std::memcpy(&length, &bytes[programs::kCertificateEntry + 4], 4);
        if (length != 0 && table >= programs::kHeadersSize && table + length <= bytes.size() &&
            bytes.compare(table, 5, "AUTH ") == 0) {
            const std::string blob = bytes.substr(table, length);
            const std::string body = bytes.substr(programs::kHeadersSize, table - programs::kHeadersSize);
            if (field(blob, "digest") != std::to_string(programs::digest(body))) {
                result = kTrustBadDigest;
            } else {
                const std::string chain = field(blob, "chain");
                result = chain == "ok" ? 0
                         : chain == "untrusted-root" ? static_cast<LONG>(0x800B0109)
                         : chain == "revocation-unknown" ? static_cast<LONG>(0x800B010E)
                                                          : static_cast<LONG>(0x800B010C);  // revoked
                CRYPT_PROVIDER_SGNR& signer = provider->signer;
                provider->has_signer = true;
                signer.key = field(blob, "key");
                signer.subject = field(blob, "subject");
                signer.info = CERT_INFO();
                signer.info.Subject = {static_cast<DWORD>(signer.subject.size()),
                                       reinterpret_cast<BYTE*>(signer.subject.data())};
                signer.info.SubjectPublicKeyInfo.Algorithm.pszObjId = signer.algorithm;
                signer.info.SubjectPublicKeyInfo.PublicKey = {static_cast<DWORD>(signer.key.size()),
                                                              reinterpret_cast<BYTE*>(signer.key.data()), 0};
                signer.context = CERT_CONTEXT();
                signer.context.pCertInfo = &signer.info;
                signer.certificate = {sizeof(CRYPT_PROVIDER_CERT), &signer.context};
            }
        }
    }
    trust_states[handle] = std::move(provider);
    if (result != 0) state.last_error = static_cast<DWORD>(result);
    return result;
}

CRYPT_PROVIDER_DATA* WINAPI FakeProviderData(HANDLE state_data) {
    Step step("WTHelperProvDataFromStateData", {ptr(state_data)});
    auto it = trust_states.find(state_data);
    return it == trust_states.end() ? nullptr : it->second.get();
}

CRYPT_PROVIDER_SGNR* WINAPI FakeSigner(CRYPT_PROVIDER_DATA* data, DWORD signer, BOOL counter_signer, DWORD counter) {
    Step step("WTHelperGetProvSignerFromChain", {ptr(data), num(signer), num(counter_signer), num(counter)});
    return data && data->has_signer && signer == 0 && !counter_signer ? &data->signer : nullptr;
}

CRYPT_PROVIDER_CERT* WINAPI FakeCertificate(CRYPT_PROVIDER_SGNR* signer, DWORD index) {
    Step step("WTHelperGetProvCertFromChain", {ptr(signer), num(index)});
    return signer && index == 0 ? &signer->certificate : nullptr;
}

BOOL WINAPI FakeCompareKeys(DWORD encoding, CERT_PUBLIC_KEY_INFO* a, CERT_PUBLIC_KEY_INFO* b) {
    Step step("CertComparePublicKeyInfo", {num(encoding), ptr(a), ptr(b)});
    if (!(encoding & X509_ASN_ENCODING)) return fail(kInvalidParameter);
    auto bytes = [](const CRYPT_BIT_BLOB& blob) {
        return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    };
    return std::strcmp(a->Algorithm.pszObjId, b->Algorithm.pszObjId) == 0 && bytes(a->PublicKey) == bytes(b->PublicKey);
}

}  // namespace

FakeWin32& fake() { return state; }

std::string narrow(const std::wstring& wide) {
    std::string out;
    for (wchar_t wc : wide) {
        const auto c = static_cast<std::uint32_t>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

const std::string* FakeWin32::data_of(const std::string& name) const {
    auto it = files.find(name);
    return it == files.end() ? nullptr : &it->second->data;
}

void FakeWin32::kill() {
    while (!handles.empty()) close(handles.begin()->first);
    mutex_owners = open_mutexes = 0;
    trust_states.clear();
    open_trust_states = 0;
}

void FakeWin32::power_cut() {
    handles.clear();
    for (auto it = unflushed_names.rbegin(); it != unflushed_names.rend(); ++it) {
        if (it->second) {
            files[it->first] = it->second;
        } else {
            files.erase(it->first);
        }
    }
    unflushed_names.clear();
    mutex_owners = open_mutexes = 0;
    trust_states.clear();
    open_trust_states = 0;
    for (auto& [name, file] : files) {
        // The file system kept the name and the size; the data never reached the disk.
        if (!file->durable) file->data.assign(file->data.size(), '\0');
        file->durable = true;
        // The machine starts again: no other program holds anything, no delete is pending.
        file->pending_names.clear();
        file->held = file->running = false;
    }
}

void FakeWin32::release(const std::string& name) {
    std::shared_ptr<FakeFile> file = find(name);
    if (!file) return;
    file->held = false;
    finish_pending_delete(file);
}

void FakeWin32::next_run() {
    calls.clear();
    counted_calls = 0;
    started.clear();
    flushed.clear();
    hard_links_made.clear();
    fail.clear();
    crash_at = 0;
    crash_after = false;
    user32_loaded = false;
    libraries_loaded.clear();
    verified.clear();
    verify_problems.clear();
    last_error = 0;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR module_name) {
    Step step("GetModuleHandleA", {str(module_name)});
    if (std::strcmp(module_name, "kernel32.dll") != 0) return fail(kFileNotFound), nullptr;
    return &kernel32_module;
}

HMODULE WINAPI LoadLibraryExA(LPCSTR file_name, HANDLE reserved, DWORD flags) {
    Step step("LoadLibraryExA", {str(file_name), ptr(reserved), num(flags)});
    if (injected_failure()) return nullptr;
    if (flags == LOAD_LIBRARY_SEARCH_SYSTEM32 && !state.has_library_search_flags) return fail(kInvalidParameter), nullptr;
    // Only DLLs of the system folder: by the search flag, or by their full path.
    std::string name = file_name;
    const std::string folder = std::string(kSystemDirectory) + "\\";
    if (flags == 0 && name.compare(0, folder.size(), folder) == 0) {
        name = name.substr(folder.size());
    } else if (flags != LOAD_LIBRARY_SEARCH_SYSTEM32) {
        return fail(126), nullptr;  // ERROR_MOD_NOT_FOUND: nothing planted beside the program is taken
    }
    HMODULE module = nullptr;
    if (name == "user32.dll") module = &user32_module;
    if (name == "wintrust.dll" && state.has_wintrust) module = &wintrust_module;
    if (name == "crypt32.dll") module = &crypt32_module;
    if (!module) return fail(126), nullptr;
    state.user32_loaded |= module == &user32_module;
    state.libraries_loaded.push_back(name);
    return module;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR function_name) {
    Step step("GetProcAddress", {ptr(module), str(function_name)});
    const std::string name = function_name;
    if (module == &kernel32_module && name == "SetDefaultDllDirectories" && state.has_set_default_dll_directories) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&FakeSetDefaultDllDirectories));
    }
    if (module == &user32_module && name == "MessageBoxA") {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&FakeMessageBoxA));
    }
    void* trust = nullptr;
    if (module == &wintrust_module && name == "WinVerifyTrust") trust = reinterpret_cast<void*>(&FakeWinVerifyTrust);
    if (module == &wintrust_module && name == "WTHelperProvDataFromStateData") {
        trust = reinterpret_cast<void*>(&FakeProviderData);
    }
    if (module == &wintrust_module && name == "WTHelperGetProvSignerFromChain") trust = reinterpret_cast<void*>(&FakeSigner);
    if (module == &wintrust_module && name == "WTHelperGetProvCertFromChain") trust = reinterpret_cast<void*>(&FakeCertificate);
    if (module == &crypt32_module && name == "CertComparePublicKeyInfo") trust = reinterpret_cast<void*>(&FakeCompareKeys);
    if (trust) return reinterpret_cast<FARPROC>(trust);
    return fail(kProcNotFound), nullptr;
}

UINT WINAPI GetSystemDirectoryA(LPSTR buffer, UINT capacity) {
    Step step("GetSystemDirectoryA", {ptr(buffer), num(capacity)});
    const UINT length = sizeof kSystemDirectory - 1;
    if (capacity <= length) return length + 1;
    std::memcpy(buffer, kSystemDirectory, sizeof kSystemDirectory);
    return length;
}

void WINAPI Sleep(DWORD milliseconds) { Step step("Sleep", {num(milliseconds)}); }

DWORD WINAPI GetLastError() { return state.last_error; }

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, LPCSTR name) {
    Step step("CreateMutexA", {ptr(security), num(initial_owner), str(name)});
    if (injected_failure()) return nullptr;
    ++state.open_mutexes;
    return new_handle({str(name), nullptr, 0, 0, 0, false});
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    Step step("WaitForSingleObject", {hname(handle), num(milliseconds)});
    if (!state.handles.count(handle)) return fail(kInvalidHandle), 0xffffffffu;  // WAIT_FAILED
    ++state.mutex_owners;
    return 0;  // WAIT_OBJECT_0
}

BOOL WINAPI ReleaseMutex(HANDLE mutex) {
    Step step("ReleaseMutex", {hname(mutex)});
    if (state.mutex_owners == 0) return fail(288);  // ERROR_NOT_OWNER
    --state.mutex_owners;
    return TRUE;
}

DWORD WINAPI GetTempPathW(DWORD capacity, LPWSTR buffer) {
    Step step("GetTempPathW", {num(capacity), ptr(buffer)});
    if (!state.has_temp_path) return fail(kPathNotFound);
    const std::wstring& path = state.temp_path;
    if (path.size() < capacity) {
        std::wmemcpy(buffer, path.c_str(), path.size() + 1);
        return static_cast<DWORD>(path.size());
    }
    // Too small: Windows reports the size it needs, and the buffer holds nothing usable.
    std::wmemset(buffer, L'X', capacity);
    return static_cast<DWORD>(path.size() + 1);
}

HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE template_file) {
    Step step("CreateFileA", {str(path), num(access), num(share), ptr(security), num(disposition), num(flags),
                              ptr(template_file)});
    return create_file(path, access, share, disposition);
}

HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE template_file) {
    const std::string name = narrow(path);
    Step step("CreateFileW", {name, num(access), num(share), ptr(security), num(disposition), num(flags),
                              ptr(template_file)});
    return create_file(name, access, share, disposition);
}

BOOL WINAPI GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    Step step("GetFileSizeEx", {hname(file), ptr(size)});
    if (injected_failure()) return FALSE;
    FakeWin32::Handle* open = file_handle(file);
    if (!open) return fail(kInvalidHandle);
    size->QuadPart = static_cast<long long>(open->file->data.size());
    return TRUE;
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped) {
    Step step("ReadFile", {hname(file), ptr(buffer), num(to_read), ptr(read), ptr(overlapped)});
    if (read) *read = 0;
    if (injected_failure()) return FALSE;
    FakeWin32::Handle* open = file_handle(file);
    if (!open) return fail(kInvalidHandle);
    if (!reads(open->access)) return fail(kAccessDenied);
    const std::string& data = open->file->data;
    const unsigned long long available = open->position < data.size() ? data.size() - open->position : 0;
    const DWORD n = static_cast<DWORD>(std::min<unsigned long long>(to_read, available));
    std::memcpy(buffer, data.data() + open->position, n);
    open->position += n;
    *read = n;
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped) {
    Step step("WriteFile", {hname(file), ptr(buffer), num(to_write), ptr(written), ptr(overlapped)});
    if (written) *written = 0;
    if (injected_failure()) return FALSE;
    FakeWin32::Handle* open = file_handle(file);
    if (!open) return fail(kInvalidHandle);
    if (!writes(open->access)) return fail(kAccessDenied);
    std::string& data = open->file->data;
    DWORD n = to_write;
    bool full = false;
    if (on_folder_volume(open->name)) {
        const unsigned long long used = folder_used();
        const unsigned long long growth = open->position + n > data.size() ? open->position + n - data.size() : 0;
        const unsigned long long free = state.folder_capacity > used ? state.folder_capacity - used : 0;
        if (growth > free) {
            // What fits is written; the rest is refused.
            n = static_cast<DWORD>(n - (growth - free));
            full = true;
        }
    }
    if (open->position + n > data.size()) data.resize(open->position + n);
    std::memcpy(&data[open->position], buffer, n);
    open->position += n;
    open->file->durable = false;
    *written = n;
    return full ? fail(kDiskFull) : TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE file) {
    Step step("FlushFileBuffers", {hname(file)});
    if (injected_failure()) return FALSE;
    FakeWin32::Handle* open = file_handle(file);
    if (!open) return fail(kInvalidHandle);
    if (!writes(open->access)) return fail(kAccessDenied);
    open->file->durable = true;
    state.flushed.push_back(open->name);
    if (on_folder_volume(open->name)) state.unflushed_names.clear();  // the volume's log went to disk with it
    return TRUE;
}

BOOL WINAPI SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID info,
                                       DWORD info_size) {
    Step step("SetFileInformationByHandle", {hname(file), num(info_class), ptr(info), num(info_size)});
    if (injected_failure()) return FALSE;
    FakeWin32::Handle* open = file_handle(file);
    if (!open) return fail(kInvalidHandle);
    if (info_class != FileDispositionInfo || info_size < sizeof(FILE_DISPOSITION_INFO)) return fail(kInvalidParameter);
    if (!deletes(open->access) || open->file->read_only || open->file->running) return fail(kAccessDenied);
    if (DWORD error = folder_refuses(open->name, false)) return fail(error);
    open->delete_on_close = static_cast<FILE_DISPOSITION_INFO*>(info)->DeleteFile != 0;
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE handle) {
    Step step("CloseHandle", {hname(handle)});
    auto it = state.handles.find(handle);
    if (it == state.handles.end()) return fail(kInvalidHandle);
    if (!it->second.file) --state.open_mutexes;
    close(handle);
    return TRUE;
}

DWORD attributes_of(const std::string& path) {
    if (state.folders.count(path)) return FILE_ATTRIBUTE_DIRECTORY;
    std::shared_ptr<FakeFile> file = find(path);
    if (!file) return fail(missing_error(path)), INVALID_FILE_ATTRIBUTES;
    if (pending(path, *file)) return fail(kAccessDenied), INVALID_FILE_ATTRIBUTES;
    constexpr DWORD kArchive = 0x20;
    return kArchive | (file->read_only ? FILE_ATTRIBUTE_READONLY : 0) |
           (file->reparse_point ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
}

DWORD WINAPI GetFileAttributesA(LPCSTR path) {
    Step step("GetFileAttributesA", {str(path)});
    return attributes_of(path);
}

DWORD WINAPI GetFileAttributesW(LPCWSTR path) {
    const std::string name = narrow(path);
    Step step("GetFileAttributesW", {name});
    return attributes_of(name);
}

BOOL WINAPI CreateHardLinkA(LPCSTR new_name, LPCSTR existing_name, LPSECURITY_ATTRIBUTES security) {
    Step step("CreateHardLinkA", {str(new_name), str(existing_name), ptr(security)});
    if (injected_failure()) return FALSE;
    if (!state.hard_links) return fail(kInvalidFunction);
    std::shared_ptr<FakeFile> file = find(existing_name);
    if (!file) return fail(missing_error(existing_name));
    if (pending(existing_name, *file)) return fail(kAccessDenied);
    if (find(new_name)) return fail(kAlreadyExists);
    if (on_folder_volume(new_name) != on_folder_volume(existing_name)) return fail(kNotSameDevice);
    if (DWORD error = folder_refuses(new_name, true)) return fail(error);
    set_name(new_name, file);
    state.hard_links_made.push_back(new_name);
    return TRUE;
}

BOOL WINAPI DeleteFileA(LPCSTR path) {
    Step step("DeleteFileA", {str(path)});
    if (injected_failure()) return FALSE;
    std::shared_ptr<FakeFile> file = find(path);
    if (!file) return fail(missing_error(path));
    if (DWORD error = folder_refuses(path, false)) return fail(error);
    if (file->read_only || file->running || pending(path, *file)) return fail(kAccessDenied);
    if (sharing_violation(file, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
        return fail(kSharingViolation);
    }
    if (!state.posix_delete && opened_elsewhere(file)) {
        // Reported as done; the name goes when the last holder lets go.
        file->pending_names.push_back(path);
        return TRUE;
    }
    erase_name(path);
    return TRUE;
}

BOOL WINAPI MoveFileA(LPCSTR from, LPCSTR to) {
    Step step("MoveFileA", {str(from), str(to)});
    if (injected_failure()) return FALSE;
    std::shared_ptr<FakeFile> file = find(from);
    if (!file) return fail(missing_error(from));
    if (pending(from, *file)) return fail(kAccessDenied);
    if (find(to)) return fail(kAlreadyExists);
    if (!parent_exists(to)) return fail(kPathNotFound);
    if (DWORD error = folder_refuses(to, true)) return fail(error);
    if (DWORD error = folder_refuses(from, false)) return fail(error);
    if (sharing_violation(file, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
        return fail(kSharingViolation);
    }
    if (on_folder_volume(from) == on_folder_volume(to)) {
        set_name(to, file);  // a rename: the same file under its new name
        erase_name(from);
        return TRUE;
    }
    // Across volumes a move is a copy and a delete; a copy that breaks off stays where it got to.
    auto copy = std::make_shared<FakeFile>();
    copy->durable = false;
    copy->read_only = file->read_only;
    set_name(to, copy);
    if (on_folder_volume(to)) {
        const unsigned long long used = folder_used();
        const unsigned long long free = state.folder_capacity > used ? state.folder_capacity - used : 0;
        if (file->data.size() > free) {
            copy->data = file->data.substr(0, free);
            return fail(kDiskFull);
        }
    }
    copy->data = file->data;
    erase_name(from);
    return TRUE;
}

BOOL WINAPI MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
    Step step("MoveFileExA", {str(from), str(to), num(flags)});
    if (injected_failure()) return FALSE;
    if (flags != MOVEFILE_REPLACE_EXISTING) return fail(kInvalidParameter);  // the one form the updater uses
    std::shared_ptr<FakeFile> file = find(from);
    if (!file) return fail(missing_error(from));
    if (pending(from, *file)) return fail(kAccessDenied);
    if (on_folder_volume(from) != on_folder_volume(to)) return fail(kNotSameDevice);
    if (DWORD error = folder_refuses(to, true)) return fail(error);
    if (DWORD error = folder_refuses(from, false)) return fail(error);
    if (sharing_violation(file, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
        return fail(kSharingViolation);
    }
    if (std::shared_ptr<FakeFile> target = find(to)) {
        // The name replaced goes with its file unless another name still holds it. A read-only
        // or running target is refused; one open elsewhere is too, unless a delete takes its
        // name at once (and then only if all who hold it share deleting).
        if (target->read_only || target->running || pending(to, *target)) return fail(kAccessDenied);
        if (state.replace_breaks_off) {
            // The first step, a delete of the old name, went (or, where others hold the
            // file, was left pending); the second, the rename, never came.
            if (!state.posix_delete && opened_elsewhere(target)) {
                target->pending_names.push_back(to);
            } else {
                erase_name(to);
            }
            return fail(kDiskFull);
        }
        if (opened_elsewhere(target) && !state.replace_breaks_off &&
            (!state.posix_delete ||
             sharing_violation(target, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))) {
            return fail(kAccessDenied);
        }
    }
    set_name(to, file);
    erase_name(from);
    return TRUE;
}

BOOL WINAPI CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES process_security,
                           LPSECURITY_ATTRIBUTES thread_security, BOOL inherit_handles, DWORD creation_flags,
                           LPVOID environment, LPCSTR current_directory, STARTUPINFOA* startup_info,
                           PROCESS_INFORMATION* process_information) {
    Step step("CreateProcessA", {str(application), str(command_line), ptr(process_security), ptr(thread_security),
                                 num(inherit_handles), num(creation_flags), ptr(environment), str(current_directory),
                                 ptr(startup_info), ptr(process_information)});
    auto bytes = [](const void* p, std::size_t n) {
        auto b = static_cast<const unsigned char*>(p);
        return std::vector<unsigned char>(b, b + n);
    };
    state.startup_info = bytes(startup_info, sizeof *startup_info);
    state.process_info = bytes(process_information, sizeof *process_information);
    // A bare name is looked up in the current directory only.
    std::shared_ptr<FakeFile> program = in_folder(application) ? find(application) : nullptr;
    if (!program) return fail(kFileNotFound);
    if (pending(application, *program)) return fail(kAccessDenied);  // marked for deletion: cannot be opened
    state.started.push_back(program->data);
    process_information->hProcess = reinterpret_cast<HANDLE>(0x40);
    process_information->hThread = reinterpret_cast<HANDLE>(0x44);
    process_information->dwProcessId = 1234;
    process_information->dwThreadId = 1238;
    return TRUE;
}
