-- Trigram indexes for the global search; deleted rows are never searched.

CREATE INDEX context_title_trgm_idx ON context USING gin (title gin_trgm_ops) WHERE deleted = false;

CREATE INDEX canvas_app_name_trgm_idx ON canvas_app USING gin (name gin_trgm_ops) WHERE deleted = false;

CREATE INDEX canvas_app_url_trgm_idx ON canvas_app USING gin (url gin_trgm_ops) WHERE deleted = false;

CREATE INDEX canvas_note_content_trgm_idx ON canvas_note USING gin (content gin_trgm_ops) WHERE deleted = false;

-- The search reads the same expression, so a chat without a title matches as empty text.
CREATE INDEX messenger_chat_title_trgm_idx ON messenger_chat
    USING gin ((coalesce(data ->> 'title', '')) gin_trgm_ops) WHERE deleted = false;
