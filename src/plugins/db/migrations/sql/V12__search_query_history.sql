-- The global search's recent queries, per context.

CREATE TABLE search_query_history (
    id UUID PRIMARY KEY,
    context_id UUID NOT NULL REFERENCES context (id) ON DELETE CASCADE,
    query TEXT NOT NULL CHECK (char_length(trim(query)) > 0),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX search_query_history_context_created_idx ON search_query_history (context_id, created_at DESC);
