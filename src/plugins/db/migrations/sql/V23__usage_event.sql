-- Opens of contexts and canvas apps, from which the app usage statistics are
-- computed. Synced.

CREATE TYPE usage_entity_type AS ENUM ('context', 'canvas_app');
CREATE TYPE usage_event_type AS ENUM ('open');

-- The target of usage_event's foreign key: an app event names an app of its
-- own context.
ALTER TABLE canvas_app ADD CONSTRAINT canvas_app_id_context_unique UNIQUE (id, context_id);

CREATE TABLE usage_event (
    id UUID PRIMARY KEY,
    context_id UUID NOT NULL REFERENCES context (id) ON DELETE CASCADE,
    entity_type usage_entity_type NOT NULL,
    entity_id UUID NOT NULL,
    event_type usage_event_type NOT NULL,
    occurred_at TIMESTAMPTZ NOT NULL CHECK (isfinite(occurred_at)),
    -- Only for the foreign key; NULL for context events, which it skips.
    canvas_app_ref_id UUID GENERATED ALWAYS AS (
        CASE WHEN entity_type = 'canvas_app' THEN entity_id END) STORED,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted BOOLEAN NOT NULL DEFAULT false,
    "new" BOOLEAN NOT NULL DEFAULT false,
    modified_columns TEXT[] NOT NULL DEFAULT '{}'::text[],
    sent_to_server BOOLEAN NOT NULL DEFAULT false,
    synced BOOLEAN GENERATED ALWAYS AS (array_length(modified_columns, 1) IS NULL AND NOT deleted AND NOT "new") STORED,
    CHECK (entity_type <> 'context' OR entity_id = context_id),
    FOREIGN KEY (canvas_app_ref_id, context_id) REFERENCES canvas_app (id, context_id) ON DELETE CASCADE
);

CREATE INDEX usage_event_context_time_idx ON usage_event (context_id, entity_type, event_type, occurred_at, id);
-- An app's latest open without reading its history.
CREATE INDEX usage_event_app_latest_idx ON usage_event (context_id, canvas_app_ref_id, occurred_at DESC)
    WHERE deleted = false AND entity_type = 'canvas_app';

SELECT client_sync_attach_table('public.usage_event'::regclass,
    ARRAY['context_id', 'entity_type', 'entity_id', 'event_type', 'occurred_at']::text[]);

SELECT client_ensure_updated_at_triggers();

-- A soft-deleted app keeps its row, so the cascade never runs; its history
-- goes through the delete trigger instead, and the server hears of it.
CREATE FUNCTION canvas_app_delete_usage_history() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    DELETE FROM usage_event
    WHERE context_id = NEW.context_id
      AND canvas_app_ref_id = NEW.id
      AND entity_type = 'canvas_app'
      AND deleted = false;
    RETURN NULL;
END;
$fn$;

CREATE TRIGGER canvas_app_delete_usage_history_after_soft_delete
    AFTER UPDATE OF deleted ON canvas_app
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true)
    EXECUTE FUNCTION canvas_app_delete_usage_history();

CREATE OR REPLACE FUNCTION context_delete_canvas_refs() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    DELETE FROM context_runtime WHERE id = NEW.id;
    DELETE FROM usage_event WHERE context_id = NEW.id AND deleted = false;
    DELETE FROM canvas_split WHERE context_id = NEW.id AND deleted = false;
    DELETE FROM canvas_note WHERE context_id = NEW.id AND deleted = false;
    DELETE FROM canvas_app WHERE context_id = NEW.id AND deleted = false;
    RETURN NEW;
END
$fn$;
