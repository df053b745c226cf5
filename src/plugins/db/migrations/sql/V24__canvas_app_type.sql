-- A canvas app can show a file instead of a web page; such an app needs no URL.

CREATE TYPE CANVAS_APP_TYPE AS ENUM ('webview', 'file');

-- Every app so far is a web app.
ALTER TABLE canvas_app ADD COLUMN app_type CANVAS_APP_TYPE NOT NULL DEFAULT 'webview';

ALTER TABLE canvas_app
    DROP CONSTRAINT canvas_app_url_check,
    ADD CONSTRAINT canvas_app_url_check CHECK (app_type <> 'webview' OR char_length(trim(url)) > 0);

SELECT client_sync_attach_table('public.canvas_app'::regclass,
    ARRAY['context_id', 'group_id', 'name', 'visible_on_canvas', 'is_attached', 'position_x', 'position_y',
          'scale', 'url', 'scroll_x', 'scroll_y', 'file_source', 'file_path', 'created_at', 'last_activated_at',
          'app_type']::text[]);

SELECT pool_change_attach_table('public.canvas_app'::regclass, 'pool.canvasApp.byContext', false,
    'id', 'context_id',
    ARRAY['id', 'context_id', 'group_id', 'name', 'icon', 'visible_on_canvas', 'is_attached', 'position_x',
          'position_y', 'scale', 'url', 'scroll_x', 'scroll_y', 'file_source', 'file_path', 'created_at',
          'last_activated_at', 'updated_at', 'app_type']::text[]);
