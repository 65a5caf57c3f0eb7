#include "layout.h"
#include "pe_resources.h"
#include "probation.h"

using namespace tarvex_shared;
using layout::kPrevious;

bool identity_of_file(LPCWSTR name, FileIdentity& identity) {
    HANDLE file = CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool known = identity_of(file, identity);
    CloseHandle(file);
    return known;
}

bool read_head(HANDLE& file, std::uint64_t size, RunBuffer& buffer, FileBytes& bytes) {
    const std::size_t head = size < sizeof buffer ? static_cast<std::size_t>(size) : sizeof buffer;
    bytes = FileBytes{read_handle_at, &file, size, buffer, head};
    return read_handle_at(&file, 0, buffer, head);
}

std::uint64_t version_of(HANDLE file, RunBuffer& buffer) {
    LARGE_INTEGER size;
    FileBytes bytes;
    std::uint64_t version = 0;
    if (!GetFileSizeEx(file, &size) || !read_head(file, static_cast<std::uint64_t>(size.QuadPart), buffer, bytes) ||
        read_file_version(bytes, version) != ResourceResult::Found) {
        return 0;
    }
    return version;
}

HANDLE take_probation_mutex() {
    HANDLE mutex = CreateMutexA(NULL, FALSE, layout::kProbationMutex);
    if (mutex) WaitForSingleObject(mutex, INFINITE);  // abandoned by a killed writer is ours as well
    return mutex;
}

void let_go(HANDLE mutex) {
    if (!mutex) return;
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

DWORD store_held(const UpdateRecord& record) {
    HANDLE mutex = take_probation_mutex();
    if (!mutex) return GetLastError();
    const DWORD error = store_record(layout::kUpdateRecordWide, layout::kUpdateRecordTempWide, record);
    let_go(mutex);
    return error;
}

// Another file under the name (planted, or made by hand) is not ours to
// remove; one that takes its place between the look and the delete is no
// loss either.
void drop_previous(const FileIdentity& kept) {
    FileIdentity identity;
    if (identity_of_file(layout::kPreviousWide, identity) && same_file(identity, kept)) DeleteFileA(kPrevious);
}
