#include "whole_image.h"

#include "pe_headers.h"

// Shared by updater.exe and the client library; a namespace of its own keeps
namespace tarvex_shared {

bool is_whole_image(const unsigned char* head, std::size_t head_size, std::uint64_t file_size) {
    PeHeaders headers;
    if (head_size > file_size || !read_pe_headers(head, head_size, headers)) return false;
    if (headers.headers_size > file_size) return false;

    // The certificate table's address is a file offset.
    std::uint32_t offset = 0, length = 0;
    if (data_directory(headers, kCertificateDirectory, offset, length) && !within(file_size, offset, length)) {
        return false;
    }

    for (unsigned i = 0; i < headers.section_count; ++i) {
        const Section s = section(headers, i);
        if (s.raw_size != 0 && !within(file_size, s.raw_offset, s.raw_size)) return false;
    }
    return true;
}

}  // namespace tarvex_shared
