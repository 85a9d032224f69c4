// Commands P, R and U: add error-correction data to a file, check and repair a file with it,
// and remove it again. Each writes a complete new file beside the old one and renames it
// over the old one; the old file is never changed in place.
#include <sys/stat.h>

#include <string>

#include "ecc/ecc.hpp"
#include "engine/commands.hpp"
#include "engine/console.hpp"
#include "engine/fatal.hpp"
#include "engine/temp_archive.hpp"
#include "messages/catalogue.hpp"

namespace q9 {
namespace {

File open_input(const std::string& name) {
    struct stat st;
    File f;
    if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) f = File::open_read(name);
    if (!f.is_open()) {
        print_name_prefix(name);
        fatal_exit(Exit::cannot_open_archive);
    }
    return f;
}

void create_temp(TempArchive& temp, const std::string& name, File& out) {
    const std::string temp_name = make_temporary_name(name);
    if (!temp.create(temp_name, out)) {
        print_out("\n%s - ", temp_name.c_str());
        put_out(message_text(Msg::cannot_open_temp));
        fatal_exit(Exit::cannot_open_temp);
    }
}

// Prints the outcome of a check; true when the file is usable (intact or repairable).
bool report_check(Engine& eng, const ecc::CheckResult& r) {
    switch (r.outcome) {
        case ecc::Outcome::intact:
            print_out("\nECC: ");
            put_out(message_text(Msg::crc_ok));
            return true;
        case ecc::Outcome::repaired: {
            print_out("\nECC: ");
            std::string text = message_text(Msg::errors_corrected);
            const std::size_t p = text.find("%d");
            if (p != std::string::npos) text.replace(p, 2, std::to_string(r.corrected));
            put_out(text);
            print_out(" : [%llu,%llu]", static_cast<unsigned long long>(r.group_start),
                      static_cast<unsigned long long>(r.group_end));
            return true;
        }
        case ecc::Outcome::no_protection:
            print_out("\nECC: ");
            put_out(message_text(Msg::no_ecc_protection));
            break;
        case ecc::Outcome::uncorrectable:
            print_out("\nECC: ");
            put_out(message_text(Msg::uncorrectable_errors));
            break;
        case ecc::Outcome::read_failed:
            print_name_prefix(eng.opts.archive_name);
            fatal_exit(Exit::file_error);
    }
    eng.fall_short(Exit::member_failed);
    return false;
}

void commit(TempArchive& temp, File& out, const std::string& name) {
    if (!temp.commit(out, name, name)) fatal_exit(Exit::disk_full);
}

}  // namespace

void protect_command(Engine& eng) {
    const std::string& name = eng.opts.archive_name;
    File in = open_input(name);
    if (in.size() > 0xFFFFFFFFu) {
        // The header holds the length in 32 bits.
        print_name_prefix(name);
        fatal_exit(Exit::command_not_supported);
    }
    if (ecc::protected_content_offset(in) != 0) {
        print_out("\nECC already present\n");
        return;
    }
    TempArchive temp;
    File out;
    create_temp(temp, name, out);
    const unsigned factor = ecc::factor_for_method(eng.opts.method);
    switch (ecc::protect(in, out, factor)) {
        case ecc::ProtectStatus::added: break;
        case ecc::ProtectStatus::already_present: print_out("\nECC already present\n"); return;
        case ecc::ProtectStatus::too_large: print_name_prefix(name); fatal_exit(Exit::command_not_supported);
        case ecc::ProtectStatus::read_failed: print_name_prefix(name); fatal_exit(Exit::file_error);
        case ecc::ProtectStatus::write_failed: fatal_exit(Exit::disk_full);
    }
    commit(temp, out, name);
    print_out("\nECC added!\n");
}

void repair_command(Engine& eng) {
    const std::string& name = eng.opts.archive_name;
    File in = open_input(name);
    const ecc::CheckResult r = ecc::check(in);
    const bool usable = report_check(eng, r);
    if (usable && r.outcome == ecc::Outcome::repaired) {
        TempArchive temp;
        File out;
        create_temp(temp, name, out);
        if (!ecc::copy_repaired(in, out, r, 0)) fatal_exit(Exit::disk_full);
        commit(temp, out, name);
    }
    print_out("\n");
}

void unprotect_command(Engine& eng) {
    const std::string& name = eng.opts.archive_name;
    File in = open_input(name);
    const ecc::CheckResult r = ecc::check(in);
    // Damage that can be repaired is repaired on the way; an intact file says nothing.
    if (r.outcome != ecc::Outcome::intact && !report_check(eng, r)) {
        print_out("\n");
        return;
    }
    TempArchive temp;
    File out;
    create_temp(temp, name, out);
    if (!ecc::copy_repaired(in, out, r, r.content_offset)) fatal_exit(Exit::disk_full);
    commit(temp, out, name);
    print_out("\n");
    put_out(message_text(Msg::deleting_files_from));
    print_out(" ECC...!\n");
}

}  // namespace q9
