#include "engine/archive_set.hpp"

#include "engine/archive_window.hpp"
#include "engine/console.hpp"
#include "engine/format_descriptor.hpp"
#include "engine/select.hpp"
#include "messages/catalogue.hpp"

namespace q9 {

std::vector<ArchiveRef> find_archives(const Options& opts) {
    std::vector<ArchiveRef> out;
    const std::string& name = opts.archive_name;
    bool pattern = name.find_first_of("*?") != std::string::npos;
    int g = opts.type_from_g ? static_cast<int>(opts.archive_type) : static_cast<int>(FMT_NONE);
    if (!pattern) {
        out.push_back({name, g != FMT_NONE ? g : type_by_extension(name)});
        return out;
    }
    for (auto& found : enumerate_archive_names(name)) {
        int type = g != FMT_NONE ? g : type_by_extension(found);
        if (type == FMT_NONE) continue;
        out.push_back({found, type});
    }
    return out;
}

bool open_archive_for_reading(Engine& eng, const std::string& name) {
    eng.in = File::open_read(name);
    eng.io.begin_archive();
    return eng.in.is_open();
}

void report_cannot_open(const std::string& name) {
    print_out("\n%s", name.c_str());
    put_out(message_text(Msg::cannot_open_data_file));
}

int read_archive_directory(Engine& eng, int type, EntryList& list) {
    int status = DIR_EMPTY;
    const FormatDescriptor* d = format_descriptor(type);
    if (d == nullptr || d->read_directory == nullptr) return status;
    eng.archive_comment.clear();
    ArchiveWindow window(eng.in);
    d->read_directory(eng, window, status, list);
    return status;
}

std::vector<std::uint8_t> read_archive_head(Engine& eng) {
    std::vector<std::uint8_t> head(512);
    std::size_t n = 0;
    if (eng.in.is_open()) {
        ArchiveWindow w(eng.in);
        n = w.read_some(0, head.data(), head.size());
    }
    head.resize(n);
    return head;
}

std::string printable_name(std::string_view name) {
    std::string out(name);
    for (auto& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '?';
        else if (c == '/') c = '\\';
    }
    return out;
}

}  // namespace q9
