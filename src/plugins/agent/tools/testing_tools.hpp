/*
 * Builds the SQL that fills two contexts with messenger chats, and hands out one capturing logger.
 * The first chat is the plain case and the others each depart from it in one respect, so a query
 * that ignores that respect returns the wrong rows. Both id constants are formatted into the SQL,
 * so tests can compare against the ids the rows carry. The logger sits in a function-local static
 * and therefore outlasts each single test.
 */
#pragma once

// For the tools' tests: the messenger chats of two contexts and the one
// captured log of the test program.

#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/log_capture.hpp"

namespace bc::plugins::agent::tools::testing {

inline constexpr const char* ctx_active = "c1000000-0000-4000-8000-000000000001";
inline constexpr const char* ctx_other = "c1000000-0000-4000-8000-000000000002";

// The order of statements matters: links are made by joining messenger_chat, so the chats must be
// inserted first. In the active context the variants are a chat without a title, one of another
// messenger, a deleted chat and a deleted link; chat-other is linked to the second context.
// Without a default cef_profile the first SELECT yields no rows and neither context is created.
inline std::string chats_seed() {
    // The text passes through fmt, so literal JSON braces are doubled: '{{}}' reaches the database
    // as '{}'.
    return fmt::format(
        "INSERT INTO context (id, title, color, cef_profile_id) SELECT v.id::uuid, v.t, '#112233', p.id "
        "FROM (VALUES ('{0}', 'A'), ('{1}', 'B')) AS v (id, t), cef_profile p WHERE p.is_default;"
        "UPDATE app_state SET active_context_id = '{0}';"
        "INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data, deleted) VALUES "
        "('e0000000-0000-4000-8000-000000000001', 'Telegram', 'acc-1', 'chat-alpha', '{{\"title\":\"Alpha\"}}', false),"
        "('e0000000-0000-4000-8000-000000000002', 'Telegram', 'acc-1', 'chat-untitled', '{{}}', false),"
        "('e0000000-0000-4000-8000-000000000003', 'External', 'acc-1', 'chat-external', '{{\"title\":\"X\"}}', false),"
        "('e0000000-0000-4000-8000-000000000004', 'Telegram', 'acc-1', 'chat-deleted', '{{\"title\":\"D\"}}', true),"
        "('e0000000-0000-4000-8000-000000000005', 'Telegram', 'acc-1', 'chat-unlinked', '{{\"title\":\"U\"}}', false),"
        "('e0000000-0000-4000-8000-000000000006', 'Telegram', 'acc-1', 'chat-other', '{{\"title\":\"O\"}}', false);"
        "INSERT INTO messenger_added_chat (id, context_id, chat_ref, deleted, messenger, auth_id, chat_id, title) "
        "SELECT v.id::uuid, v.ctx::uuid, c.id, v.deleted, c.messenger, c.auth_id, c.chat_id, '' FROM (VALUES "
        "('f0000000-0000-4000-8000-000000000001', '{0}', 'e0000000-0000-4000-8000-000000000001', false),"
        "('f0000000-0000-4000-8000-000000000002', '{0}', 'e0000000-0000-4000-8000-000000000002', false),"
        "('f0000000-0000-4000-8000-000000000003', '{0}', 'e0000000-0000-4000-8000-000000000003', false),"
        "('f0000000-0000-4000-8000-000000000004', '{0}', 'e0000000-0000-4000-8000-000000000004', false),"
        "('f0000000-0000-4000-8000-000000000005', '{0}', 'e0000000-0000-4000-8000-000000000005', true),"
        "('f0000000-0000-4000-8000-000000000006', '{1}', 'e0000000-0000-4000-8000-000000000006', false)) "
        "AS v (id, ctx, chat, deleted) JOIN messenger_chat c ON c.id = v.chat::uuid;",
        ctx_active, ctx_other);
}

// Installed on first use; every test of the program shares it.
inline std::shared_ptr<log::testing::CaptureLogger> captured_log() {
    // The initialiser of a local static runs once even when first calls race, so the logger is
    // installed a single time.
    static const auto capture = [] {
        auto logger = std::make_shared<log::testing::CaptureLogger>();
        EXPECT_TRUE(log::install_logger(logger));
        return logger;
    }();
    return capture;
}

}  // namespace bc::plugins::agent::tools::testing
