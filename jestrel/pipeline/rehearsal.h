#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jestrel/core/config.h"
#include "jestrel/core/database.h"
#include "jestrel/core/secrets.h"
#include "jestrel/net/http_client.h"
#include "jestrel/pipeline/beat_plan.h"

// A rehearsal of the daily schedule: slot by slot, which joke the beat would
// post, the caption each enabled network would receive, the picture that would
// go with it and what would fail there. It reads the stored jokes, settings and
// credentials and nothing else: no database write, no file, no request, no
// token refresh.
//
//     const Rehearsal plan = rehearse_schedule(sources, std::chrono::system_clock::now(), 2);
//     for (const SlotRehearsal& slot : plan.slots) std::cout << slot.local_time << " " << slot.outcome << "\n";
namespace jestrel {

class JestrelArtist;
class JestrelPipeline;
class SocialManager;

// What a rehearsal reads. `http` is only handed to what is built on the way;
// give it refusing_transport() so that nothing can ever be sent. A null
// database counts as one without jokes.
struct RehearsalSources {
    std::shared_ptr<SharedSettings> settings;
    std::shared_ptr<SecretStore> secrets;
    const SocialManager* social = nullptr;
    const JestrelArtist* artist = nullptr;
    const JestrelDatabase* db = nullptr;
    std::shared_ptr<net::HttpTransport> http;

    // The pipeline's own collaborators (the window's list of upcoming posts).
    static RehearsalSources of(const JestrelPipeline& pipeline);
};

// An HTTP transport that fails every request without sending it.
std::shared_ptr<net::HttpTransport> refusing_transport();

// One enabled network at one slot.
struct NetworkRehearsal {
    std::string platform;                 // "twitter", ...
    std::string label;                    // "X / Twitter", ...
    std::string caption;                  // exactly as it would be sent
    std::optional<std::string> problem;   // why the post would fail there
    std::optional<std::string> note;      // worth knowing, not a failure

    Json to_json() const;
};

struct SlotRehearsal {
    SlotTime time;
    std::string local_time;               // "Fri 2026-12-18 10:00"
    std::optional<JokeRow> joke;          // the joke the beat would post
    std::optional<std::string> fresh_style;  // no approved joke left: the style of the batch written first
    bool stopped_by_manual_approval = false;
    std::optional<std::string> picture;   // absent when the post carries none
    std::vector<NetworkRehearsal> networks;
    std::string outcome;                  // one sentence on what the slot does

    Json to_json() const;
};

struct Rehearsal {
    std::vector<std::string> warnings;    // the pre-flight warnings, "Warning: ..."
    bool dry_run = true;
    std::vector<std::string> platforms;   // enabled platforms, in posting order
    std::vector<SlotRehearsal> slots;     // earliest first

    Json to_json() const;
};

inline constexpr int REHEARSAL_DEFAULT_DAYS = 2;
inline constexpr int REHEARSAL_MOST_DAYS = 14;

// Every slot after `now` within `days` days (1 to REHEARSAL_MOST_DAYS), in
// order, as the beats would take them: the best postable joke first, each
// joke once, set-aside jokes passed over.
Rehearsal rehearse_schedule(const RehearsalSources& sources, SlotTime now, int days);

}  // namespace jestrel
