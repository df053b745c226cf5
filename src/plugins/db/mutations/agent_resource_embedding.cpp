#include "plugins/db/mutations/agent_resource_embedding.hpp"

#include "util/call_record.hpp"

#include <mutex>
#include <string_view>

namespace bc::plugins::db::mutations::agent_resource_embedding {
namespace {

namespace tm = types::mutation;

std::string_view embedding_member_table(tm::CanvasGroupMemberKind kind) {
    switch (kind) {
    case tm::CanvasGroupMemberKind::App:
        return "canvas_app";
    case tm::CanvasGroupMemberKind::Split:
        return "canvas_split";
    case tm::CanvasGroupMemberKind::File:
        return "canvas_file";
    case tm::CanvasGroupMemberKind::Note:
        return "canvas_note";
    }
    return "canvas_app";
}

// The tables whose rows carry text that the agent embeds.
bool embedding_source_table(std::string_view table) {
    return table == "canvas_app" || table == "canvas_note" || table == "messenger_added_chat" ||
           table == "canvas_file";
}

CallRecord<std::vector<std::string>>& embedding_detections() {
    static CallRecord<std::vector<std::string>> record;
    return record;
}

}  // namespace

GeometryOnlyRows geometry_only_rows(const tm::DbMutationInput& mutation) {
    GeometryOnlyRows rows;
    const tm::ExecuteMutationInput* input = mutation.public_mutation();
    if (input == nullptr) return rows;
    if (input->holds<tm::CanvasAppUpdateRect>()) {
        rows.emplace("canvas_app", input->get<tm::CanvasAppUpdateRect>().args.id);
    } else if (input->holds<tm::CanvasNoteUpdateRect>()) {
        rows.emplace("canvas_note", input->get<tm::CanvasNoteUpdateRect>().args.id);
    } else if (input->holds<tm::CanvasGroupUpdate>()) {
        for (const auto& patch : input->get<tm::CanvasGroupUpdate>().args.members) {
            rows.emplace(std::string(embedding_member_table(patch.member.kind)), patch.member.id);
        }
    }
    return rows;
}

Result<EmbeddingJobs> detect_embedding_jobs(connection::DbExecutor&, const std::vector<live::DirtyIdentity>& touched,
                                            const GeometryOnlyRows& geometry_only) {
    std::vector<std::string> candidates;
    for (const auto& identity : touched) {
        if (!embedding_source_table(identity.table_name)) continue;
        if (geometry_only.contains({identity.table_name, identity.row_id})) continue;
        candidates.push_back(identity.table_name + " " + identity.row_id);
    }
    embedding_detections().add(std::move(candidates));
    return EmbeddingJobs{};
}

namespace testing {
std::vector<std::vector<std::string>> detections() { return embedding_detections().calls(); }
void clear_detections() { embedding_detections().clear(); }
}  // namespace testing

}  // namespace bc::plugins::db::mutations::agent_resource_embedding
