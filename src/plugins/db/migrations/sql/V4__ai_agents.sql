-- The agent's providers, agents, chats and messages. Local only; the touch
-- triggers come with the next migration's call.

CREATE TYPE AI_CHAT_MESSAGE_ROLE AS ENUM ('user', 'assistant');

-- The API key itself lives in the keychain under api_key_ref.
CREATE TABLE llm_provider (
    id UUID PRIMARY KEY,
    name TEXT NOT NULL CHECK (char_length(name) <= 255),
    endpoint TEXT NOT NULL CHECK (char_length(endpoint) <= 2048),
    api_key_ref UUID,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT llm_provider_name_unique UNIQUE (name)
);

CREATE TABLE ai_agent (
    id UUID PRIMARY KEY,
    provider_id UUID NOT NULL REFERENCES llm_provider (id) ON DELETE RESTRICT,
    name TEXT NOT NULL CHECK (char_length(name) <= 255),
    model TEXT CHECK (char_length(model) <= 255),
    system_prompt TEXT NOT NULL DEFAULT '' CHECK (char_length(system_prompt) <= 20000),
    temperature DOUBLE PRECISION,
    max_tool_turns INTEGER NOT NULL DEFAULT 12,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT ai_agent_name_unique UNIQUE (name)
);

CREATE INDEX ai_agent_provider_idx ON ai_agent (provider_id);

CREATE TABLE ai_chat (
    id UUID PRIMARY KEY,
    context_id UUID NOT NULL REFERENCES context (id) ON DELETE CASCADE,
    agent_id UUID NOT NULL REFERENCES ai_agent (id) ON DELETE RESTRICT,
    title TEXT NOT NULL DEFAULT '' CHECK (char_length(title) <= 255),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX ai_chat_context_idx ON ai_chat (context_id);
CREATE INDEX ai_chat_agent_idx ON ai_chat (agent_id);

CREATE TABLE ai_chat_message (
    id UUID PRIMARY KEY,
    chat_id UUID NOT NULL REFERENCES ai_chat (id) ON DELETE CASCADE,
    role AI_CHAT_MESSAGE_ROLE NOT NULL,
    content TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX ai_chat_message_chat_idx ON ai_chat_message (chat_id);
