// Names as Windows resolves them, and the machine's layout as tests set it up.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_internal.h"

namespace fake_detail {

namespace {

bool is_drive(const std::wstring& s) {
    return s.size() >= 2 && s[1] == L':' && ((s[0] >= L'A' && s[0] <= L'Z') || (s[0] >= L'a' && s[0] <= L'z'));
}

// Where a full path's root ends: after "C:" or after "\\server\share".
std::size_t root_length(const std::wstring& full) {
    // "C:\\a" gives 2; "\\\\srv\\share\\x" gives 11, the position of the backslash after "share";
    // "\\\\srv" alone is all root.
    if (is_drive(full)) return 2;
    if (full.rfind(L"\\\\", 0) == 0) {
        const std::size_t server = full.find(L'\\', 2);
        if (server == std::wstring::npos) return full.size();
        const std::size_t share = full.find(L'\\', server + 1);
        return share == std::wstring::npos ? full.size() : share;
    }
    // Without a root, normalize treats the whole string as components.
    return 0;
}

// Win32 makes a full path of a name: "." and ".." are taken out, separators
// collapse, and each component loses its trailing dots and spaces.
std::wstring normalize(const std::wstring& full) {
    const std::size_t root = root_length(full);
    std::vector<std::wstring> components;
    std::size_t at = root;
    while (at < full.size()) {
        std::size_t end = full.find(L'\\', at);
        if (end == std::wstring::npos) end = full.size();
        std::wstring component = full.substr(at, end - at);
        at = end + 1;
        // ".." removes the previous component but never the root, because components start after
        // it.
        if (component == L"..") {
            if (!components.empty()) components.pop_back();
            continue;
        }
        while (!component.empty() && (component.back() == L'.' || component.back() == L' ')) component.pop_back();
        if (!component.empty()) components.push_back(component);
    }
    std::wstring out = full.substr(0, root);
    for (const std::wstring& component : components) out += L"\\" + component;
    // A path of only a root gets one backslash: "C:" becomes "C:\\".
    if (components.empty()) out += L"\\";
    return out;
}

}  // namespace

// Folding ASCII capitals and dropping one trailing backslash makes "C:\\" and "c:" the same key,
// the form is_root and parent_of expect.
std::wstring key_of(const std::wstring& full) {
    std::wstring key = full;
    for (wchar_t& c : key)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    if (key.size() > 1 && key.back() == L'\\') key.pop_back();
    return key;
}

Name resolve(const std::wstring& given) {
    Name name;
    std::wstring path = given;
    // Slashes become backslashes before anything else, verbatim names included.
    std::replace(path.begin(), path.end(), L'/', L'\\');
    // A verbatim name skips the character and length checks; "\\\\?\\UNC\\srv\\share" becomes
    // "\\\\srv\\share".
    if (path.rfind(L"\\\\?\\", 0) == 0) {
        // Taken as it is: no current directory, no clean-up, no MAX_PATH.
        path = path.substr(4);
        if (path.rfind(L"UNC\\", 0) == 0) path = L"\\" + path.substr(3);
        name.full = path;
        name.key = key_of(path);
        return name;
    }
    const std::wstring& cwd = state.current_directory;
    // An empty name leaves `full` and `key` empty.
    if (path.empty()) {
        name.error = ERROR_PATH_NOT_FOUND;
    } else if (path.rfind(L"\\\\", 0) == 0 || (is_drive(path) && path.size() > 2 && path[2] == L'\\')) {
        name.full = normalize(path);
    } else if (is_drive(path)) {  // "D:name": relative to that drive's current directory, its root here
        // With the current directory "C:\\Program Files\\Tarvex", "C:tarvex.exe" resolves inside
        // it, while "D:x" becomes "D:\\x".
        const bool same = key_of(path.substr(0, 2)) == key_of(cwd.substr(0, 2));
        name.full = normalize((same ? cwd : path.substr(0, 2)) + L"\\" + path.substr(2));
    } else if (path[0] == L'\\') {  // relative to the current directory's root
        // "\\Program Files\\x" takes the current directory's root: "C:\\Program Files\\x".
        name.full = normalize(cwd.substr(0, root_length(cwd)) + path);
    } else {
        name.full = normalize(cwd + L"\\" + path);
    }
    // The check runs on the name after the slash replacement; ':', '*' and '?' pass it.
    for (wchar_t c : path)
        if (c == L'<' || c == L'>' || c == L'|' || c == L'"' || (c > 0 && c < 32)) name.error = win_error::kInvalidName;
    // Both the name as given and the full path it makes must stay below MAX_PATH.
    if (!name.error && (given.size() >= MAX_PATH || name.full.size() >= MAX_PATH)) {
        name.error = ERROR_FILENAME_EXCED_RANGE;
    }
    // The key is filled in even when `error` is set.
    name.key = key_of(name.full);
    return name;
}

Name resolve(const std::string& name) { return resolve(widen(name)); }

// A root is its own parent, so loops that climb parents stop there; a name without a backslash has
// an empty parent.
std::wstring parent_of(const std::wstring& key) {
    if (is_root(key)) return key;
    const std::size_t slash = key.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : key.substr(0, slash);
}

// Text after the last backslash, or the whole path when there is none.
std::wstring last_component(const std::wstring& path) {
    const std::size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// "c:" and "\\\\srv\\share" are roots; "c:\\x" and the empty string are not.
bool is_root(const std::wstring& key) { return !key.empty() && root_length(key) == key.size(); }

FakeEntry* entry(const std::wstring& key) {
    auto it = state.entries.find(key);
    return it == state.entries.end() ? nullptr : &it->second;
}

bool folder_exists(const std::wstring& key) {
    if (is_root(key)) return true;
    const FakeEntry* e = entry(key);
    return e && e->is_folder();
}

DWORD missing_error(const std::wstring& key) {
    return folder_exists(parent_of(key)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// The longest mount that equals the key or contains it at a component boundary wins, else the
// drive or share root; mount "c:\\data" does not contain "c:\\data2".
std::wstring volume_key(const std::wstring& key) {
    std::wstring best = key.substr(0, root_length(key));
    for (const auto& [mount, volume] : state.volumes) {
        const bool inside = key == mount || key.rfind(mount + L"\\", 0) == 0;
        if (inside && mount.size() > best.size()) best = mount;
    }
    return best;
}

void check_full_path(const char* function, LPCWSTR path) {
    if (!state.full_paths_only || !path) return;
    const std::wstring p = path;
    const bool full = (is_drive(p) && p.size() > 2 && p[2] == L'\\') || p.rfind(L"\\\\", 0) == 0;
    EXPECT_TRUE(full) << function << " given a path that depends on the current directory: " << narrow(p);
}

}  // namespace fake_detail

using namespace fake_detail;

// With "C:\\Program Files\\Tarvex" this adds entries for "c:\\program files\\tarvex" and
// "c:\\program files", stopping at the root.
FakeWin32::FakeWin32() {
    // Made directly: the helpers act on the machine fake() returns, which this may not be yet.
    for (std::wstring path = current_directory; !is_root(key_of(path)); path = path.substr(0, path.rfind(L'\\')))
        entries[key_of(path)].path = path;
}

FakeEntry& FakeWin32::add_folder(const std::wstring& path) {
    const Name name = resolve(path);
    // Missing parents are made first, recursively, up to a root.
    if (!is_root(name.key) && !folder_exists(parent_of(name.key))) add_folder(name.full.substr(0, name.full.rfind(L'\\')));
    FakeEntry& e = entries[name.key];
    // An existing entry keeps its first path and case; trailing backslashes are trimmed from
    // non-root paths.
    if (e.path.empty()) e.path = is_root(name.key) ? name.full : name.full.substr(0, name.full.find_last_not_of(L'\\') + 1);
    if (e.file) ADD_FAILURE() << "a file is already there: " << narrow(name.full);
    return e;
}

// Any entry already under this name, folder or file, is replaced by a fresh file; a missing folder
// only fails the test.
FakeFile& FakeWin32::add_file(const std::wstring& path, const std::string& data) {
    const Name name = resolve(path);
    if (!folder_exists(parent_of(name.key))) ADD_FAILURE() << "no folder for " << narrow(name.full);
    FakeEntry& e = entries[name.key];
    e.path = name.full;
    e.file = std::make_shared<FakeFile>();
    e.file->data = data;
    return *e.file;
}

FakeFile& FakeWin32::add_file(const std::string& path, const std::string& data) { return add_file(widen(path), data); }

FakeEntry& FakeWin32::folder(const std::wstring& path) {
    const Name name = resolve(path);
    auto it = entries.find(name.key);
    if (it == entries.end() || !it->second.is_folder()) {
        ADD_FAILURE() << "no folder " << narrow(name.full);
        // Creating the folder lets the test go on after the failure is recorded.
        return add_folder(path);
    }
    return it->second;
}

FakeVolume& FakeWin32::add_volume(const std::wstring& path) {
    const Name name = resolve(path);
    // A mount on a non-root path also makes that folder.
    if (!is_root(name.key)) add_folder(path);
    return volumes[name.key];
}

// operator[] creates an empty volume record when none exists.
FakeVolume& FakeWin32::volume(const std::wstring& path) { return volumes[volume_key(resolve(path).key)]; }

// Capacity becomes the bytes already used on that volume plus `bytes`; the set counts a file
// reached by several names once, so two names sharing 100 bytes with `bytes` 50 give 150.
void FakeWin32::set_free_space(const std::wstring& path, std::uint64_t bytes) {
    const std::wstring on = volume_key(resolve(path).key);
    std::set<const FakeFile*> counted;
    std::uint64_t used = 0;
    for (const auto& [key, e] : entries)
        if (e.file && volume_key(key) == on && counted.insert(e.file.get()).second) used += e.file->data.size();
    volumes[on].capacity = used + bytes;
}

HANDLE FakeWin32::hold_open(const std::wstring& path, DWORD access, DWORD share) {
    const Name name = resolve(path);
    FakeWin32::Handle h;
    // Handles with `ours` false are left out of our_open_handles, and the held sharing mode can
    // refuse the library's opens.
    h.ours = false;
    h.name = narrow(path);
    h.key = name.key;
    h.file = file(path);
    if (!h.file) ADD_FAILURE() << "nothing to hold open at " << narrow(name.full);
    h.access = access;
    h.share = share;
    return new_handle(h);
}

HANDLE FakeWin32::hold_open(const std::string& path, DWORD access, DWORD share) {
    return hold_open(widen(path), access, share);
}

// A folder's entry yields a null file.
std::shared_ptr<FakeFile> FakeWin32::file(const std::wstring& name) const {
    auto it = entries.find(resolve(name).key);
    return it == entries.end() ? nullptr : it->second.file;
}

std::shared_ptr<FakeFile> FakeWin32::file(const std::string& name) const { return file(widen(name)); }

const std::string* FakeWin32::data_of(const std::wstring& name) const {
    std::shared_ptr<FakeFile> f = file(name);
    return f ? &f->data : nullptr;
}

const std::string* FakeWin32::data_of(const std::string& name) const { return data_of(widen(name)); }

// Only direct children are listed, in the case their paths were stored with, sorted.
std::vector<std::wstring> FakeWin32::names_in(const std::wstring& folder) const {
    std::vector<std::wstring> names;
    const std::wstring key = resolve(folder).key;
    for (const auto& [k, e] : entries)
        if (k != key && parent_of(k) == key) names.push_back(last_component(e.path));
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t FakeWin32::our_open_handles() const {
    return std::count_if(handles.begin(), handles.end(), [](const auto& h) { return h.second.ours; });
}

bool FakeWin32::could_open(const std::wstring& path, DWORD access, DWORD share) const {
    std::shared_ptr<FakeFile> f = file(path);
    return f && !sharing_violation(f, access, share);
}

std::wstring widen(const std::string& utf8) {
    std::wstring out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // The lead byte sets how many continuation bytes follow; 0xC3 0xA9 gives extra 1, code
        // 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        const int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
        std::uint32_t code = extra == 0 ? c : c & (0x3f >> extra);
        for (int k = 1; k <= extra && i + k < utf8.size(); ++k) code = code << 6 | (utf8[i + k] & 0x3f);
        out += static_cast<wchar_t>(code);
        i += 1 + extra;
    }
    return out;
}
