-- When each app was last brought to the front; orders the app previews.

ALTER TABLE canvas_app ADD COLUMN last_activated_at TIMESTAMPTZ;

-- The best guess for existing apps is their last change. The copy is not a
-- user's change: with the bypass on, neither updated_at nor the bookkeeping
-- moves.
SELECT set_config('electric.bypass_triggers', 'true', true);
UPDATE canvas_app SET last_activated_at = updated_at;
SELECT set_config('electric.bypass_triggers', 'false', true);

ALTER TABLE canvas_app
    ALTER COLUMN last_activated_at SET DEFAULT now(),
    ALTER COLUMN last_activated_at SET NOT NULL;

CREATE INDEX canvas_app_context_last_activated_idx ON canvas_app (context_id, last_activated_at DESC, id)
    WHERE deleted = false;

SELECT client_sync_attach_table('public.canvas_app'::regclass,
    ARRAY['context_id', 'group_id', 'name', 'visible_on_canvas', 'is_attached', 'position_x', 'position_y',
          'scale', 'url', 'scroll_x', 'scroll_y', 'file_source', 'file_path', 'created_at',
          'last_activated_at']::text[]);

SELECT pool_change_attach_table('public.canvas_app'::regclass, 'pool.canvasApp.byContext', false,
    'id', 'context_id',
    ARRAY['id', 'context_id', 'group_id', 'name', 'icon', 'screenshot_url', 'visible_on_canvas', 'is_attached',
          'position_x', 'position_y', 'scale', 'url', 'scroll_x', 'scroll_y', 'file_source', 'file_path',
          'created_at', 'last_activated_at', 'updated_at']::text[]);
