#include "config/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

#include "config/app_support.hpp"
#include "config/yaml_support.hpp"

namespace tavo::config {
namespace {

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

// Reads the whole file; an absent file gives no text.
base::Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return config_io_error(os_error_text(errno));
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return config_io_error(os_error_text(err));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(text));
}

// The largest file read: far more than any configuration needs, and a bound on the
// memory and time that parsing takes.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// Notes where each document starts and ignores the rest.
class DocumentStarts final : public YAML::EventHandler {
  public:
    void OnDocumentStart(const YAML::Mark& mark) override { start = mark; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
    YAML::Mark start = YAML::Mark::null_mark();
};

// Checks that the text holds exactly one YAML document. The documents are counted one
// at a time, never past the second: on some inputs (a lone ",") the parser hands out
// empty documents without ever moving past the token it cannot read, so reading them
// all never ends. A second document that starts where the first one did is that case.
base::Result<void> check_single_document(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DocumentStarts first;
    if (!parser.HandleNextDocument(first))
        return config_yaml_error("EOF while parsing a value: the file holds no YAML document");
    DocumentStarts second;
    if (!parser.HandleNextDocument(second)) return {};
    if (second.start.pos == first.start.pos)
        return config_yaml_error(fmt::format("unexpected character at line {} column {}",
                                             second.start.line + 1, second.start.column + 1));
    return config_yaml_error(
        "deserializing from YAML containing more than one document is not supported");
}

// A key whose bytes could reach YAML's limit of 1024 characters for an implicit key once
// escaped ("\\UXXXXXXXX" is ten characters for one four-byte character).
constexpr std::size_t kLongKeyBytes = 100;

// Emits `node` so that it loads back as it is: quoted scalars stay quoted, plain ones
// plain where they can be, explicit tags are kept, and the non-specific tags of loaded
// scalars ("!" and "?") are never written (the emitter mangles them).
void emit_node(YAML::Emitter& out, const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const bool explicit_tag = !tag.empty() && tag != "!" && tag != "?";
    if (explicit_tag) {
        if (tag.front() == '!')
            out << YAML::LocalTag(tag.substr(1));
        else
            out << YAML::VerbatimTag(tag);
    }
    switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            out << YAML::Null;
            return;
        case YAML::NodeType::Scalar:
            if (tag == "!") out << YAML::DoubleQuoted;
            out << node.Scalar();
            return;
        case YAML::NodeType::Sequence:
            if (node.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
            out << YAML::BeginSeq;
            for (const auto& item : node) emit_node(out, item);
            out << YAML::EndSeq;
            return;
        case YAML::NodeType::Map:
            if (node.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
            out << YAML::BeginMap;
            for (const auto& entry : node) {
                out << YAML::Key;
                // An implicit key may hold at most 1024 characters once written (escapes
                // included); longer or complex keys are written as explicit "? " keys.
                if (!entry.first.IsScalar() || entry.first.Scalar().size() > kLongKeyBytes)
                    out << YAML::LongKey;
                emit_node(out, entry.first);
                out << YAML::Value;
                emit_node(out, entry.second);
            }
            out << YAML::EndMap;
            return;
    }
}

// The most values a written tree may hold once its aliases are expanded. Writing repeats
// an aliased value wherever it is used, so a few hundred bytes of nested aliases would
// expand to billions of values; a tree past this bound would also be more than the
// loader reads back (every value takes at least two bytes of the file).
constexpr std::size_t kMaxWrittenValues = kMaxConfigBytes / 2;

// The deepest nesting a written tree may have. Writing, and checking what was written,
// walk the tree depth first, so a deeper one (nested aliases can make it so in a few
// bytes) would run out of stack; no setting comes near it.
constexpr std::size_t kMaxWrittenDepth = 128;

// What keeps a tree from being written, aliases expanded.
enum class WrittenShape { fits, too_many_values, too_deep, cyclic };

// Counts the values of `node` as written, aliases expanded, and stops at `budget`. An alias
// may refer to a value that holds it (`a: &a [x, *a]`): the nodes on the current path are
// kept, so such a tree is found instead of being followed for ever.
WrittenShape written_shape(const YAML::Node& node, std::size_t& budget,
                           std::vector<YAML::Node>& path) {
    if (budget == 0) return WrittenShape::too_many_values;
    --budget;
    if (!node.IsSequence() && !node.IsMap()) return WrittenShape::fits;
    for (const auto& outer : path)
        if (outer.is(node)) return WrittenShape::cyclic;
    if (path.size() >= kMaxWrittenDepth) return WrittenShape::too_deep;
    path.push_back(node);
    WrittenShape shape = WrittenShape::fits;
    if (node.IsSequence()) {
        for (const auto& item : node)
            if ((shape = written_shape(item, budget, path)) != WrittenShape::fits) break;
    } else {
        for (const auto& entry : node) {
            if ((shape = written_shape(entry.first, budget, path)) != WrittenShape::fits) break;
            if ((shape = written_shape(entry.second, budget, path)) != WrittenShape::fits) break;
        }
    }
    path.pop_back();
    return shape;
}

// Whether two trees hold the same values: kinds, texts, scalar tags (quoting) and order.
bool same_tree(const YAML::Node& a, const YAML::Node& b) {
    const auto kind = [](const YAML::Node& n) {
        return n.Type() == YAML::NodeType::Undefined ? YAML::NodeType::Null : n.Type();
    };
    if (kind(a) != kind(b)) return false;
    // A node built in code has no tag where a loaded plain one has "?".
    const auto tag = [](const YAML::Node& n) {
        return n.Tag().empty() ? std::string("?") : n.Tag();
    };
    switch (kind(a)) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            return true;
        case YAML::NodeType::Scalar:
            return a.Scalar() == b.Scalar() && tag(a) == tag(b);
        case YAML::NodeType::Sequence:
        case YAML::NodeType::Map:
            break;
    }
    if (a.size() != b.size()) return false;
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
        if (kind(a) == YAML::NodeType::Map) {
            if (!same_tree(ia->first, ib->first) || !same_tree(ia->second, ib->second))
                return false;
        } else if (!same_tree(*ia, *ib)) {
            return false;
        }
    }
    return true;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

base::Error config_io_error(const std::string& detail) {
    return base::Error("config I/O error: " + detail);
}

base::Error config_yaml_error(const std::string& detail) {
    return base::Error("config YAML error: " + detail);
}

namespace {

// The rules of a configuration file's text, for reading a file and for checking what a
// rewrite would leave on disk.
base::Result<YAML::Node> parse_config_text(const std::string& text) {
    if (!is_valid_utf8(text)) return config_io_error("stream did not contain valid UTF-8");
    if (text.size() > kMaxConfigBytes)
        return config_yaml_error(
            fmt::format("the file holds {} bytes, more than the {} a configuration file may hold",
                        text.size(), kMaxConfigBytes));

    YAML::Node root;
    try {
        TAVO_TRY_VOID(check_single_document(text));
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        return config_yaml_error(e.what());
    }
    if (!root.IsMap()) return YAML::Node(YAML::NodeType::Map);

    std::set<std::string> seen;
    for (const auto& entry : root) {
        const YAML::Node& key = entry.first;
        if (!key.IsScalar()) continue;
        if (!seen.insert(key.Scalar()).second)
            return config_yaml_error(
                fmt::format("duplicate entry with key \"{}\"{}", key.Scalar(), position_text(key)));
    }
    return root;
}

// Creates the folder and its missing parents readable by the owner only: the settings
// are the user's own, whatever the umask allows.
base::Result<void> create_config_folders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (auto p = folder; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return config_io_error(os_error_text(errno));
    }
    if (!std::filesystem::is_directory(folder, ec))
        return config_io_error(ec ? ec.message() : "Not a directory");
    return {};
}

}  // namespace

base::Result<YAML::Node> load_config_file(const std::filesystem::path& path) {
    TAVO_TRY(auto text, read_file(path));
    if (!text) return YAML::Node(YAML::NodeType::Map);
    return parse_config_text(*text);
}

base::Result<void> write_config_file(const std::filesystem::path& path, const YAML::Node& root) {
    std::string text;
    try {
        std::size_t budget = kMaxWrittenValues;
        std::vector<YAML::Node> path;
        switch (written_shape(root, budget, path)) {
            case WrittenShape::fits:
                break;
            case WrittenShape::too_many_values:
                return config_yaml_error(
                    fmt::format("the settings hold more than {} values once their aliases "
                                "are expanded, more than a configuration file may hold",
                                kMaxWrittenValues));
            case WrittenShape::too_deep:
                return config_yaml_error(fmt::format(
                    "the settings nest deeper than {} levels once their aliases are expanded",
                    kMaxWrittenDepth));
            case WrittenShape::cyclic:
                return config_yaml_error(
                    "an alias in the settings refers to a value that holds it, so they "
                    "cannot be written out");
        }
        YAML::Emitter out;
        emit_node(out, root);
        if (!out.good()) return config_yaml_error(out.GetLastError());
        text = std::string(out.c_str(), out.size());
        if (text.empty() || text.back() != '\n') text += '\n';
        // Nothing is written that the loader would not read back as the same values: a
        // value the emitter cannot write as UTF-8 would otherwise leave a file that no
        // longer loads.
        const auto reread = parse_config_text(text);
        if (!reread.ok() || !same_tree(*reread, root))
            return config_yaml_error("the settings would not read back as written");
    } catch (const YAML::Exception& e) {
        return config_yaml_error(e.what());
    }

    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    TAVO_TRY_VOID(create_config_folders(folder));

    std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return config_io_error(os_error_text(errno));
    // Keep the mode of the file being replaced; a new file gets the usual 0644.
    struct stat existing{};
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    int err = 0;
    if (::fchmod(fd, mode) != 0 || !write_all(fd, text) || ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return config_io_error(os_error_text(err));
    }
    // Make the rename itself durable.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

base::Result<void> update_config_file(
    const std::filesystem::path& path,
    const std::function<base::Result<void>(YAML::Node&)>& change) {
    std::lock_guard guard(lock_for_path(path));
    TAVO_TRY(YAML::Node root, load_config_file(path));
    TAVO_TRY_VOID(change(root));
    return write_config_file(path, root);
}

void set_section(YAML::Node& root, const std::string& name, const YAML::Node& value) {
    YAML::Node rebuilt(YAML::NodeType::Map);
    bool replaced = false;
    if (root.IsMap()) {
        for (const auto& entry : root) {
            if (entry.first.IsScalar() && entry.first.Scalar() == name) {
                if (!replaced) rebuilt.force_insert(entry.first, value);
                replaced = true;
            } else {
                rebuilt.force_insert(entry.first, entry.second);
            }
        }
    }
    if (!replaced) rebuilt.force_insert(name, value);
    root = rebuilt;
}

}  // namespace tavo::config
