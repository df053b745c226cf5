-- App previews are taken live now; the stored screenshot is unused.

ALTER TABLE canvas_app DROP COLUMN screenshot_url;

SELECT pool_change_attach_table('public.canvas_app'::regclass, 'pool.canvasApp.byContext', false,
    'id', 'context_id',
    ARRAY['id', 'context_id', 'group_id', 'name', 'icon', 'visible_on_canvas', 'is_attached', 'position_x',
          'position_y', 'scale', 'url', 'scroll_x', 'scroll_y', 'file_source', 'file_path', 'created_at',
          'last_activated_at', 'updated_at']::text[]);
