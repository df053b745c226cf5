-- Links no longer keep a copy in the context's folder; they live only here.

SELECT pool_change_attach_table('public.file_browser_link'::regclass, 'pool.fileBrowserLink.byContext', false,
    'id', 'context_id',
    ARRAY['id', 'context_id', 'target_root_kind', 'target_path', 'display_name', 'created_at',
          'updated_at']::text[]);

ALTER TABLE file_browser_link
    DROP CONSTRAINT file_browser_link_context_artifact_unique,
    DROP COLUMN artifact_relative_path;
