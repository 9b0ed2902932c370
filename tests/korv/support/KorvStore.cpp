/*
 * Keeps a test inventory as plain files, with a folder for each class and a file for each id that
 * holds "name=value" lines. The builders for the usual resources all go through put, which
 * replaces a file in one step, and ref gives the text by which one resource names another. In the
 * other direction calls() parses the log of calls made, and everySessionEndedOnce replays it in
 * order to check how each session was started, watched and ended.
 */
#include "KorvStore.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "TraceCapture.h"

namespace {

// Indexed by KorvClass, so the order here has to follow the values of that enum.
const char* const kClassNames[] = {"Ventrix.hw_element", "Ventrix.hw_frame", "Ventrix.hw_manager",
                                   "Ventrix.hw_domain"};

void writeAtomically(const std::string& path, const std::string& text) {
    // The temporary file lies beside its target because rename is atomic only within one file
    // system.
    std::string tmp = path + ".tmp";
    writeFile(tmp, text);
    rename(tmp.c_str(), path.c_str());
}

}  // namespace

KorvStore::KorvStore(std::string dir) : dir_(std::move(dir)) {
    // mkdir makes a single level, so the parent has to exist. The results are not looked at, and a
    // folder that is already there keeps its contents.
    mkdir(dir_.c_str(), 0755);
    for (const char* name : kClassNames) mkdir((dir_ + "/" + name).c_str(), 0755);
}

const char* KorvStore::className(KorvClass cls) { return kClassNames[cls]; }

std::string KorvStore::handleText(KorvClass cls, uint32_t id) {
    char text[80];
    // The class is counted from 1 here: element 11 gives "0x0001 0x0001 0x00000000 0x00000000
    // 0x00000000 0x0000000b".
    snprintf(text, sizeof text, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", static_cast<unsigned>(cls) + 1, 1u, 0u,
             0u, 0u, id);
    return text;
}

std::string KorvStore::ref(KorvClass cls, uint32_t id) {
    // Frame 3 becomes "@Ventrix.hw_frame/3", which is also its path below the store's folder after
    // the "@".
    return std::string("@") + kClassNames[cls] + "/" + std::to_string(id);
}

void KorvStore::put(KorvClass cls, uint32_t id, const KorvFields& fields) {
    std::string text;
    // Nothing is escaped, so a value must not hold a newline. An empty value still writes its
    // line, as "Element_IP_B=" for an element without a second address.
    for (const auto& f : fields) text += f.first + "=" + f.second + "\n";
    writeAtomically(dir_ + "/" + kClassNames[cls] + "/" + std::to_string(id), text);
}

void KorvStore::remove(KorvClass cls, uint32_t id) {
    unlink((dir_ + "/" + kClassNames[cls] + "/" + std::to_string(id)).c_str());
}

void KorvStore::element(uint32_t id, const std::string& type, const std::string& ip_a, const std::string& ip_b,
                        const std::string& mtms, uint32_t frame, const std::string& slot) {
    put(K_ELEMENT, id,
        {{"Element_Type", type},
         {"Element_IP_A", ip_a},
         {"Element_IP_B", ip_b},
         {"Element_MTMS", mtms},
         {"Element_JNX_Name", "jnx" + std::to_string(id)},
         {"Element_FrameRH", ref(K_FRAME, frame)},
         {"Element_Slot", slot}});
}

void KorvStore::frame(uint32_t id, uint32_t manager_a, uint32_t manager_b) {
    KorvFields f = {{"Frame_ID", "F" + std::to_string(id)}, {"Frame_Type", "24U"}};
    // Id 0 stands for no manager and leaves the field out altogether, unlike an empty address,
    // which is written as an empty field.
    if (manager_a != 0) f.push_back({"Frame_ManagerRH_A", ref(K_MANAGER, manager_a)});
    if (manager_b != 0) f.push_back({"Frame_ManagerRH_B", ref(K_MANAGER, manager_b)});
    put(K_FRAME, id, f);
}

void KorvStore::manager(uint32_t id, const std::string& type, const std::string& ip_a, const std::string& ip_b) {
    put(K_MANAGER, id,
        {{"Manager_Type", type},
         {"Manager_IP_A", ip_a},
         {"Manager_IP_B", ip_b},
         {"Manager_Name", "m" + std::to_string(id)},
         {"Manager_Configured", "1"}});
}

void KorvStore::domain(uint32_t id, const std::string& password_hex) {
    put(K_DOMAIN, id, {{"Domain_Password", password_hex}});
}

void KorvStore::addFault(const std::string& line) {
    // The whole list is written anew with the line at its end, so a reader never meets half a
    // fault.
    writeAtomically(dir_ + "/faults", faults() + line + "\n");
}

std::string KorvStore::faults() const { return readFile(dir_ + "/faults"); }

std::vector<KorvCall> KorvStore::calls() const {
    std::vector<KorvCall> out;
    std::istringstream in(readFile(dir_ + "/calls.log"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t')) f.push_back(field);
        // Six fields are the least a call needs; a shorter line is passed over. getline yields
        // nothing after a trailing tab, so a call with an empty flag has six fields and keeps the
        // default.
        if (f.size() < 6) continue;
        KorvCall c;
        c.name = f[0];
        c.session = static_cast<uint32_t>(strtoul(f[1].c_str(), nullptr, 10));
        c.scope = atoi(f[2].c_str());
        c.cls = f[3];
        c.selection = f[4];
        c.rc = atoi(f[5].c_str());
        if (f.size() > 6) c.flag = f[6];
        out.push_back(c);
    }
    return out;
}

bool KorvStore::everySessionEndedOnce(std::string* why) const {
    struct Life {
        int ends = 0;
        bool watching = false;  // registered, its dispatch not returned
    };
    // Keyed by handle. Start, register, dispatch and end leave ends at 1, which passes; start and
    // register alone pass as a running watch; start, register and dispatch without an end are
    // reported as never ended.
    std::map<uint32_t, Life> lives;
    std::ostringstream bad;
    // A handle may be handed out again once its session has ended: count per
    // life, from each start on.
    for (const KorvCall& c : calls()) {
        // "ENDED" is tolerated, as a dispatch may come back after its session was ended; other
        // flags go into the report.
        if (!c.flag.empty() && c.flag != "ENDED") bad << c.name << " " << c.session << " " << c.flag << "\n";
        Life& life = lives[c.session];
        if (c.name == "kw_start_session_3" && c.rc == 0) {
            // A first start meets a fresh Life that also has no ends, so the watch is needed to
            // tell a session still in use from a new entry.
            if (life.ends == 0 && life.watching) bad << "session " << c.session << " handed out again unended\n";
            life = Life();
        } else if (c.name == "kw_reg_event_select_bp_2" && c.rc == 0) {
            life.watching = true;
        } else if (c.name == "kw_dispatch_1" && c.flag.empty()) {
            // Once the dispatch has returned, the watch no longer excuses a missing end.
            life.watching = false;
        } else if (c.name == "kw_end_session_1" && c.rc == 0) {
            // Only an end that succeeded counts, so a failed attempt followed by a good one is
            // still a single end.
            ++life.ends;
            if (life.ends > 1) bad << "session " << c.session << " ended twice\n";
        }
    }
    // Judged after the whole log is read, since an end may come at its very last line. Handle 0
    // gets an entry too when a call is logged with it, but is not expected to end.
    for (const auto& e : lives)
        if (e.second.ends == 0 && !e.second.watching && e.first != 0)
            bad << "session " << e.first << " never ended\n";
    *why = bad.str();
    // why is overwritten on success as well, and is then empty.
    return why->empty();
}
