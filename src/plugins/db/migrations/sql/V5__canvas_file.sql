-- Files and folders placed on the canvas; synced like the other canvas objects.

CREATE TABLE canvas_file (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    context_id UUID NOT NULL REFERENCES context (id) ON DELETE CASCADE,
    file_source CANVAS_FILE_SOURCE NOT NULL,
    file_path TEXT NOT NULL CHECK (char_length(trim(file_path)) > 0),
    name TEXT NOT NULL CHECK (char_length(trim(name)) > 0),
    is_directory BOOLEAN NOT NULL,
    position_x DOUBLE PRECISION NOT NULL,
    position_y DOUBLE PRECISION NOT NULL,
    scale DOUBLE PRECISION NOT NULL DEFAULT 1 CHECK (scale > 0),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted BOOLEAN NOT NULL DEFAULT false,
    "new" BOOLEAN NOT NULL DEFAULT false,
    modified_columns TEXT[] NOT NULL DEFAULT '{}'::text[],
    sent_to_server BOOLEAN NOT NULL DEFAULT false,
    synced BOOLEAN GENERATED ALWAYS AS (array_length(modified_columns, 1) IS NULL AND NOT deleted AND NOT "new") STORED
);

CREATE INDEX canvas_file_context_idx ON canvas_file (context_id);
CREATE INDEX canvas_file_context_updated_idx ON canvas_file (context_id, updated_at DESC, id) WHERE deleted = false;

SELECT client_sync_attach_table('public.canvas_file'::regclass,
    ARRAY['context_id', 'file_source', 'file_path', 'name', 'is_directory', 'position_x', 'position_y',
          'scale']::text[]);

SELECT pool_change_attach_table('public.canvas_file'::regclass, 'pool.canvasFile.byContext', false,
    'id', 'context_id',
    ARRAY['id', 'context_id', 'file_source', 'file_path', 'name', 'is_directory', 'position_x', 'position_y',
          'scale', 'updated_at']::text[]);

-- Through the delete trigger: sent files are soft-deleted so the server
-- hears of it, unsent ones go.
CREATE FUNCTION context_delete_canvas_files() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    DELETE FROM canvas_file WHERE context_id = NEW.id AND deleted = false;
    RETURN NULL;
END;
$fn$;

CREATE TRIGGER context_delete_canvas_files_after_soft_delete
    AFTER UPDATE OF deleted ON context
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true)
    EXECUTE FUNCTION context_delete_canvas_files();

SELECT client_ensure_updated_at_triggers();
