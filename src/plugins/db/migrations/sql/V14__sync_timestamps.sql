-- Search history becomes synced, and contexts, apps and files learn when they
-- were made.

-- Rows already here count as known to the server: the defaults leave them
-- not new and with nothing modified, so synced.
ALTER TABLE search_query_history
    ADD COLUMN updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    ADD COLUMN deleted BOOLEAN NOT NULL DEFAULT false,
    ADD COLUMN "new" BOOLEAN NOT NULL DEFAULT false,
    ADD COLUMN modified_columns TEXT[] NOT NULL DEFAULT '{}'::text[],
    ADD COLUMN sent_to_server BOOLEAN NOT NULL DEFAULT false,
    ADD COLUMN synced BOOLEAN GENERATED ALWAYS AS (array_length(modified_columns, 1) IS NULL AND NOT deleted AND NOT "new") STORED;

SELECT client_sync_attach_table('public.search_query_history'::regclass,
    ARRAY['context_id', 'query']::text[]);

-- now() is the transaction's time, so existing rows all get this migration's.
ALTER TABLE context ADD COLUMN created_at TIMESTAMPTZ NOT NULL DEFAULT now();
ALTER TABLE canvas_app ADD COLUMN created_at TIMESTAMPTZ NOT NULL DEFAULT now();
ALTER TABLE canvas_file ADD COLUMN created_at TIMESTAMPTZ NOT NULL DEFAULT now();

SELECT pool_change_attach_table('public.context'::regclass, 'pool.context', false,
    'id', '',
    ARRAY['id', 'title', 'description', 'color', 'last_visit_at', 'archived', 'user_id', 'created_at',
          'updated_at']::text[]);

SELECT pool_change_attach_table('public.canvas_app'::regclass, 'pool.canvasApp.byContext', false,
    'id', 'context_id',
    ARRAY['id', 'context_id', 'group_id', 'name', 'icon', 'screenshot_url', 'visible_on_canvas', 'is_attached',
          'position_x', 'position_y', 'scale', 'url', 'scroll_x', 'scroll_y', 'file_source', 'file_path',
          'created_at', 'updated_at']::text[]);

SELECT pool_change_attach_table('public.canvas_file'::regclass, 'pool.canvasFile.byContext', false,
    'id', 'context_id',
    ARRAY['id', 'context_id', 'group_id', 'file_source', 'file_path', 'name', 'is_directory', 'position_x',
          'position_y', 'scale', 'created_at', 'updated_at']::text[]);

SELECT client_ensure_updated_at_triggers();
