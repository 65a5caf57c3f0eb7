// What check_for_update and download_update answered, in a sentence.
#include "http_transport.h"
#include "message_writer.h"
#include "platform.h"
#include "tarvex_update.h"

#include <winhttp.h>

namespace tarvex_update {

namespace {

// WinHTTP's own words for the errors a download meets most, for where its
// module carries no message table (Wine's does not).
const wchar_t* winhttp_text(std::uint32_t error) {
    // Covers only the codes listed; any other gives null, with no fallback text.
    switch (error) {
    case ERROR_WINHTTP_TIMEOUT: return L"The operation timed out.";
    case ERROR_WINHTTP_INVALID_URL: return L"The URL is invalid.";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return L"The URL does not use a recognized protocol.";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return L"The server name or address could not be resolved.";
    case ERROR_WINHTTP_CANNOT_CONNECT: return L"A connection with the server could not be established.";
    case ERROR_WINHTTP_CONNECTION_ERROR: return L"The connection with the server was terminated abnormally.";
    case ERROR_WINHTTP_REDIRECT_FAILED: return L"The redirection failed.";
    case ERROR_WINHTTP_SECURE_FAILURE: return L"A security error occurred with the server's certificate.";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return L"The server response could not be parsed.";
    default: return nullptr;
    }
}

// Windows' text for an error that ends a sentence; WinHTTP's codes (12xxx) are
// looked up in its own table first.
void windows_error(MessageWriter& w, std::uint32_t error) {
    // WinHTTP's error codes lie in 12000 to 12999; any other code gets null for both the module
    // and the fallback text.
    const bool winhttp = error >= 12000 && error < 13000;
    w.windows_error(error, winhttp ? http::error_text_module() : nullptr, winhttp ? winhttp_text(error) : nullptr);
}

// FeedKey::None has no name and gives an empty string.
const wchar_t* key_name(FeedKey key) {
    switch (key) {
    case FeedKey::Version: return L"version";
    case FeedKey::Url: return L"url";
    case FeedKey::Size: return L"size";
    case FeedKey::Sha256: return L"sha256";
    case FeedKey::Rollout: return L"rollout";
    case FeedKey::RequiredBelow: return L"required-below";
    case FeedKey::None: break;
    }
    return L"";
}

void feed_problem(MessageWriter& w, const FeedProblem& problem) {
    w.text(L"The update feed cannot be used: ");
    switch (problem.fault) {
    // These three cases end their sentence here with no line number (Missing's line is always 0);
    // every other fault falls through to " (line N)." below.
    case FeedFault::TooLarge: w.text(L"it is larger than 16 KiB."); return;
    case FeedFault::NotText: w.text(L"it is not UTF-8 text."); return;
    case FeedFault::Missing: w.text(L"it has no \"").text(key_name(problem.key)).text(L"\" line."); return;
    case FeedFault::Malformed: w.text(L"its \"").text(key_name(problem.key)).text(L"\" value is malformed"); break;
    case FeedFault::Repeated: w.text(L"it gives \"").text(key_name(problem.key)).text(L"\" twice"); break;
    case FeedFault::NotHttps: w.text(L"the program's URL is not https://"); break;
    case FeedFault::None: w.text(L"no reason given"); break;
    }
    w.text(L" (line ").number(problem.line).text(L").");
}

}  // namespace

// Any offer other than Failed is fully described by its own sentence; only Failed goes on to the
// failure reason.
Message message(const UpdateCheck& check) {
    Message out;
    MessageWriter w(out);
    switch (check.offer) {
    case Offer::UpToDate:
        w.text(L"Tarvex is up to date (version ").version(check.running_version).text(L").");
        return out;
    case Offer::NotOfferedYet:
        w.text(L"Tarvex ").version(check.release.version)
            .text(L" is being released gradually and is not offered to this computer yet.");
        return out;
    case Offer::Available:
        w.text(L"Tarvex ").version(check.release.version).text(L" is available (").number(check.release.size)
            .text(L" bytes); this is version ").version(check.running_version).text(L".");
        return out;
    case Offer::RolledBackHere:
        w.text(L"Tarvex ").version(check.release.version)
            .text(L" failed to start here and was rolled back, so it is not offered again; a newer release will be.");
        return out;
    case Offer::Failed:
        break;
    }
    switch (check.failure) {
    case CheckFailure::Url:
        w.text(L"The update feed's address cannot be used: it must be an https:// URL.");
        windows_error(w, check.error);
        break;
    case CheckFailure::Network:
        w.text(L"The update feed could not be fetched.");
        windows_error(w, check.error);
        break;
    case CheckFailure::HttpStatus:
        // For this failure `error` holds the HTTP status, not a Windows error, so no Windows text
        // follows.
        w.text(L"The update server answered with HTTP status ").number(check.error).text(L" for the feed.");
        break;
    case CheckFailure::Feed:
        feed_problem(w, check.feed);
        break;
    case CheckFailure::OwnVersion:
        w.text(L"This program's own version could not be read.");
        windows_error(w, check.error);
        break;
    case CheckFailure::None:
        w.text(L"The update check did not finish.");
        break;
    }
    return out;
}

// One sentence per outcome; only the outcomes whose `error` holds a Windows error add its text.
Message message(const Download& download) {
    Message out;
    MessageWriter w(out);
    switch (download.outcome) {
    case Fetch::Staged:
        w.text(L"The update is downloaded, checked and ready to install when Tarvex exits.");
        break;
    case Fetch::Cancelled:
        w.text(L"The download was cancelled; the next download resumes where it stopped.");
        break;
    case Fetch::Url:
        w.text(L"The update's address cannot be used: it must be an https:// URL.");
        windows_error(w, download.error);
        break;
    case Fetch::Network:
        w.text(L"The download failed; the next download resumes where it stopped.");
        windows_error(w, download.error);
        break;
    case Fetch::HttpStatus:
        // Here `error` holds the HTTP status the server returned.
        w.text(L"The update server answered with HTTP status ").number(download.error).text(L" for the program.");
        break;
    case Fetch::WrongSize:
        w.text(L"The downloaded program does not have the size the update feed gives; it was deleted.");
        break;
    case Fetch::WrongDigest:
        w.text(L"The downloaded program does not have the SHA-256 digest the update feed gives; it was deleted.");
        break;
    case Fetch::WrongVersion:
        w.text(L"The downloaded program's version is not the one the update feed gives; it was deleted.");
        break;
    case Fetch::NotWhole:
        w.text(L"The downloaded program is not a whole Windows program; the updater would refuse it, so it was deleted.");
        break;
    case Fetch::OtherSigner:
        w.text(L"The downloaded program is not signed by a key this installation accepts; the updater would "
               L"refuse it, so it was deleted.");
        break;
    case Fetch::Older:
        w.text(L"The downloaded program is older than this installation or has no version; the updater would "
               L"refuse it, so it was deleted.");
        break;
    case Fetch::RolledBack:
        w.text(L"This release is the version that failed to start here and was rolled back; the updater would "
               L"refuse it, so it was not downloaded. Wait for a newer release.");
        break;
    case Fetch::Unreadable:
        w.text(L"The downloaded program or this program could not be read now; try again later.");
        windows_error(w, download.error);
        break;
    case Fetch::File:
        w.text(L"The download could not be written to the temporary folder.");
        windows_error(w, download.error);
        break;
    case Fetch::Stage:
        w.text(L"The checked program could not be put where the updater takes it; try again later.");
        windows_error(w, download.error);
        break;
    }
    return out;
}

}  // namespace tarvex_update
