/*
 * Sets up the XMP Toolkit once per process and turns its numeric error codes into Errors. Set-up
 * has two levels, each with its own once flag: init_core starts the toolkit alone, and
 * ensure_toolkit runs that and then registers the namespaces. Error texts come from one table,
 * which toolkit_error consults and last_toolkit_error reaches with the code the toolkit reports as
 * its latest.
 */
#include "xmp/toolkit.hpp"

#include <mutex>

#include "xmp/namespaces.hpp"
#include "xmp/toolkit_internal.hpp"

namespace tavo::xmp {

namespace {

// The views point at string literals, so they stay valid for the life of the process. An empty
// view means that the code has no text, which toolkit_error relies on.
std::string_view describe(int code) {
    switch (code) {
        case XMPErr_Unknown:
            return "unknown error";
        case XMPErr_TBD:
            return "not yet defined";
        case XMPErr_Unavailable:
            return "unavailable";
        case XMPErr_BadObject:
            return "bad object";
        case XMPErr_BadParam:
            return "bad parameter";
        case XMPErr_BadValue:
            return "bad value";
        case XMPErr_AssertFailure:
            return "assertion failure";
        case XMPErr_EnforceFailure:
            return "enforcement failure";
        case XMPErr_Unimplemented:
            return "unimplemented";
        case XMPErr_InternalFailure:
            return "internal failure";
        case XMPErr_Deprecated:
            return "deprecated";
        case XMPErr_ExternalFailure:
            return "external failure";
        case XMPErr_UserAbort:
            return "user abort";
        case XMPErr_StdException:
            return "standard exception";
        case XMPErr_UnknownException:
            return "unknown exception";
        case XMPErr_NoMemory:
            return "out of memory";
        case XMPErr_BadSchema:
            return "bad schema";
        case XMPErr_BadXPath:
            return "bad XPath";
        case XMPErr_BadOptions:
            return "bad options";
        case XMPErr_BadIndex:
            return "bad index";
        case XMPErr_BadIterPosition:
            return "bad iteration position";
        case XMPErr_BadParse:
            return "bad parse";
        case XMPErr_BadSerialize:
            return "bad serialization";
        case XMPErr_BadFileFormat:
            return "bad file format";
        case XMPErr_NoFileHandler:
            return "no file handler";
        case XMPErr_TooLargeForJPEG:
            return "too large for JPEG";
        // Codes the toolkit uses that the C header does not name.
        case -111:
            return "no file";
        case -112:
            return "file permission error";
        case -113:
            return "disk space";
        case -114:
            return "read error";
        case -115:
            return "write error";
        case -116:
            return "bad block format";
        case -117:
            return "path is not a file";
        case -118:
            return "rejected file extension";
        case XMPErr_BadXML:
            return "bad XML";
        case XMPErr_BadRDF:
            return "bad RDF";
        case XMPErr_BadXMP:
            return "bad XMP";
        case XMPErr_EmptyIterator:
            return "empty iterator";
        case XMPErr_BadUnicode:
            return "bad Unicode";
        case XMPErr_BadTIFF:
            return "bad TIFF";
        case XMPErr_BadJPEG:
            return "bad JPEG";
        case XMPErr_BadPSD:
            return "bad PSD";
        case XMPErr_BadPSIR:
            return "bad PSIR";
        case XMPErr_BadIPTC:
            return "bad IPTC";
        case XMPErr_BadMPEG:
            return "bad MPEG";
        // Keeps a code without a case from being given a misleading text; the caller then prints
        // the number alone.
        default:
            return "";
    }
}

}  // namespace

// Callers that arrive together wait here until the first has finished, so none goes on with a
// half-started toolkit. It stays apart from ensure_toolkit for code that needs the toolkit without
// the namespaces.
void detail::init_core() {
    static std::once_flag once;
    std::call_once(once, [] { xmp_init(); });
}

void ensure_toolkit() {
    // This flag has to differ from the one in init_core: that function runs inside this call_once,
    // and entering the same flag again from within would deadlock.
    static std::once_flag once;
    std::call_once(once, [] {
        // The toolkit has to be running before namespaces can be registered with it.
        detail::init_core();
        // Failures are seen (and reported) again by the start-up registration.
        (void)register_supported_namespaces();
    });
}

// Code -114 gives "XMP Toolkit error -114: read error", and a code without a text, such as 12345,
// gives "XMP Toolkit error 12345".
base::Error toolkit_error(int code) {
    auto text = describe(code);
    if (text.empty()) return base::Error::format("XMP Toolkit error {}", code);
    return base::Error::format("XMP Toolkit error {}: {}", code, text);
}

// Call this straight after the failed call and on the same thread, since a later toolkit call can
// replace the stored code.
base::Error last_toolkit_error() { return toolkit_error(xmp_get_error()); }

}  // namespace tavo::xmp
