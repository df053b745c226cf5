-- Embedding vectors of the agent's semantic search: derived data, rebuilt when
-- content_hash no longer matches, so neither synced nor pooled.

CREATE TYPE AGENT_RESOURCE_TYPE AS ENUM ('canvas_note', 'canvas_app', 'messenger_chat', 'file');

CREATE TABLE agent_resource_embedding (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    context_id UUID NOT NULL REFERENCES context (id) ON DELETE CASCADE,
    -- A row id as text, or a file's path inside the context's folder.
    resource_key TEXT NOT NULL,
    resource_type AGENT_RESOURCE_TYPE NOT NULL,
    -- Fixed to the default model's dimension: another model's vector fails
    -- instead of being stored beside incomparable ones.
    embed_vector VECTOR(1536) NOT NULL,
    content_hash TEXT NOT NULL,
    UNIQUE (context_id, resource_type, resource_key)
);

CREATE INDEX agent_resource_embedding_context_idx ON agent_resource_embedding (context_id);
